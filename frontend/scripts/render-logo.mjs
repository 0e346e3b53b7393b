// Renders the SVG logo to its PNG form (src/assets/vorn-light.png). Run with `npm run logo`
// after changing vorn-light.svg and commit both files; the build itself never renders.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { Resvg } from '@resvg/resvg-js';

// Four times the SVG's 333 x 290 units: sharp on high-density screens at the sizes the views use.
const kWidthPixels = 1332;

const svgPath = fileURLToPath(new URL('../src/assets/vorn-light.svg', import.meta.url));
const pngPath = fileURLToPath(new URL('../src/assets/vorn-light.png', import.meta.url));

const png = new Resvg(readFileSync(svgPath), {
  fitTo: { mode: 'width', value: kWidthPixels },
  background: 'rgba(0,0,0,0)',
})
  .render()
  .asPng();
writeFileSync(pngPath, png);
console.log(`wrote ${pngPath} (${png.length} bytes)`);
