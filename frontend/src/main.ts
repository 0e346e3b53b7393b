// Each window's page. The hidden main window's page only relays events to the back end: it starts
// them without the view framework and the router, so it costs its web process little. Every other
// route mounts the application. Both are loaded on demand, so neither page fetches or compiles the
// other's modules. The style sheet stays in the document for all: it is small, and a window's
// first paint then has its colours.
import './styles/global.css';

// The main window's route is "/" (an address without a route counts as "/").
const route = window.location.hash.replace(/^#/, '').split('?')[0];
if (route === '' || route === '/') {
  void import('./lib/bootstrapRelays').then(({ startBootstrap }) => startBootstrap());
} else {
  void import('./mountApp').then(({ mountApp }) => mountApp());
}
