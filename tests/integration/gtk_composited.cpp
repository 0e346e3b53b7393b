/*
 * Runs a private X server and a compositing manager as child processes and lets a test read that
 * screen and send input to it. The first `get` calls `start`, which works in a fixed order: the
 * server reports its display number through a pipe, a connection opens, the root gets its colour,
 * the compositing manager starts, and then DISPLAY and GDK are pointed at the new display. One
 * Xlib connection, held in `Impl`, serves this setup and later the screenshots and input. Colours
 * keep the form 0xRRGGBB from `root_rgb` to `pixel_at`.
 */
#include "tests/integration/gtk_composited.h"
#include "tests/support/eventually.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vorn::testing {

namespace {

// A server process of the desktop. It gets SIGTERM when the test process ends, however
// that ends (a crash included), so no server outlives the tests.
class Child {
 public:
  // `keep_fd` stays open in the child (the display's number comes back through it).
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::filesystem::path& log, int keep_fd = -1) {
    // Both pointer arrays are built before the fork, because allocating in the child could hang on
    // a lock that another thread held at that moment. They borrow the strings of `argv` and `env`,
    // and execvpe needs the null at the end of each.
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A parent that died between fork and prctl sends no signal any more, so the child compares
      // its parent with the pid taken before the fork and leaves if they differ.
      if (::getppid() != parent) ::_exit(1);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      // Without a log file the child keeps the output and error streams of the test process.
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd) ::close(fd);
      ::execvpe(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    // True means only that the fork worked. A program that cannot be executed shows later, as a
    // child that exited with 127.
    return pid_ > 0;
  }
  // With WNOHANG, waitpid answers 0 while the child lives. The first call after its end reaps it
  // and later ones fail, so the answer stays false from then on.
  bool running() {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> environment_with_display(const std::string& name) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  env.push_back("DISPLAY=" + name);
  return env;
}

// Reads the number Xvfb writes once it listens; "" when none comes within `seconds`.
std::string read_display_number(int fd, double seconds) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Polling in slices of 100 ms lets the deadline be checked even when nothing arrives. The number
  // counts only once its newline is there: "12" alone is still incomplete, "12\n" gives "12".
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[32];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  auto end = text.find('\n');
  return end == std::string::npos ? "" : text.substr(0, end);
}

bool wait_for(const std::function<bool()>& done) { return testing_tools::eventually(done); }

}  // namespace

struct CompositedDesktop::Impl {
  Child server;
  Child compositor;
  Display* x = nullptr;  // keeps the root's picture alive; takes the screenshots and the input
};

// Defined here because destroying `impl_` needs the complete `Impl`, which the header only
// declares.
CompositedDesktop::~CompositedDesktop() = default;

Result<CompositedDesktop*> CompositedDesktop::get(uint32_t root_rgb, const std::filesystem::path& log) {
  static std::unique_ptr<CompositedDesktop> desktop;
  static std::string failure;
  // A failure is remembered as well as a success, so a start that failed is not tried again and
  // later calls get the same reason at once.
  if (!desktop && failure.empty()) {
    auto started = start(root_rgb, log);
    if (started)
      desktop = std::move(*started);
    else
      failure = started.error();
  }
  if (!desktop) return fail(failure);
  return desktop.get();
}

Result<std::unique_ptr<CompositedDesktop>> CompositedDesktop::start(uint32_t root_rgb,
                                                                    const std::filesystem::path& log) {
  auto impl = std::make_unique<Impl>();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return fail("no pipe for Xvfb");
  // The child inherits the pipe under the same descriptor number, so the parent's number can be
  // passed as text. `Child::start` must be told to spare it.
  std::string fd = std::to_string(pipe_fds[1]);
  bool started = impl->server.start({"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                    environment_with_display(""), log, pipe_fds[1]);
  ::close(pipe_fds[1]);
  // The parent's write end has to be closed by now: if Xvfb exits early, the read then sees the
  // end of the pipe instead of waiting for the whole time limit.
  std::string number = started ? read_display_number(pipe_fds[0], double(testing_tools::kEventuallyBound.count())) : "";
  ::close(pipe_fds[0]);
  if (number.empty()) return fail("Xvfb did not start");
  std::string name = ":" + number;

  // The root shows a picture of one colour, which the compositing manager paints below the
  // windows (it reads the picture that _XROOTPMAP_ID names).
  impl->x = XOpenDisplay(name.c_str());
  if (!impl->x) return fail("cannot connect to the new X server " + name);
  Display* x = impl->x;
  ::Window root = DefaultRootWindow(x);
  // One pixel is enough, since a background pixmap is tiled over the whole window. It must have
  // the root's depth, or the server refuses it.
  Pixmap tile = XCreatePixmap(x, root, 1, 1, unsigned(DefaultDepth(x, DefaultScreen(x))));
  GC gc = XCreateGC(x, tile, 0, nullptr);
  // The colour can serve directly as the pixel value because the screen is 24-bit TrueColor;
  // `grab` relies on the same layout when reading back.
  XSetForeground(x, gc, root_rgb);
  XFillRectangle(x, tile, gc, 0, 0, 1, 1);
  XFreeGC(x, gc);
  XSetWindowBackgroundPixmap(x, root, tile);
  // Changing the background does not repaint the window; clearing it does.
  XClearWindow(x, root);
  Atom picture = XInternAtom(x, "_XROOTPMAP_ID", False);
  XChangeProperty(x, root, picture, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
  XSync(x, False);

  if (!impl->compositor.start({"xcompmgr"}, environment_with_display(name), log))
    return fail("xcompmgr is not installed");
  Atom manager = XInternAtom(x, "_NET_WM_CM_S0", False);
  // The wait ends when the selection has an owner or the process has exited, so a missing program
  // does not use up the time limit. The second look at the owner tells the two cases apart.
  if (!wait_for([&] { return XGetSelectionOwner(x, manager) != None || !impl->compositor.running(); }) ||
      XGetSelectionOwner(x, manager) == None)
    return fail("xcompmgr did not start (see " + log.string() + ")");

  // Processes started from now on (the web engine's) find the same desktop, and so does GDK
  // when it is set up later; when it already is, the desktop becomes its default display.
  ::setenv("DISPLAY", name.c_str(), 1);
  if (gdk_display_get_default()) {
    GdkDisplay* gdk = gdk_display_open(name.c_str());
    if (!gdk) return fail("GDK cannot open " + name);
    gdk_display_manager_set_default_display(gdk_display_manager_get(), gdk);
  }
  std::unique_ptr<CompositedDesktop> desktop(new CompositedDesktop());
  desktop->impl_ = std::move(impl);
  desktop->name_ = name;
  return desktop;
}

// The rectangle must lie within the 1280x800 screen, as X answers one that reaches outside with an
// error.
GdkPixbuf* CompositedDesktop::grab(int x, int y, int width, int height) const {
  Display* display = impl_->x;
  if (width <= 0 || height <= 0) return nullptr;
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!image) return nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(picture);
  int stride = gdk_pixbuf_get_rowstride(picture);
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column) {
      unsigned long rgb = XGetPixel(image, column, row);  // a 24-bit TrueColor screen: 0xRRGGBB
      // Rows may be padded, so they are stepped by stride: 5 pixels take 15 bytes, but the next
      // row may begin at 16.
      guchar* p = pixels + row * stride + column * 3;
      p[0] = guchar(rgb >> 16);
      p[1] = guchar(rgb >> 8);
      p[2] = guchar(rgb);
    }
  XDestroyImage(image);
  return picture;
}

// Only the key itself is pressed, without modifiers, so a name that needs Shift, such as "A", acts
// like the unshifted key.
void CompositedDesktop::press_key(const char* key_name) const {
  Display* x = impl_->x;
  KeyCode code = XKeysymToKeycode(x, XStringToKeysym(key_name));
  XTestFakeKeyEvent(x, code, True, CurrentTime);
  XTestFakeKeyEvent(x, code, False, CurrentTime);
  XSync(x, False);
}

void CompositedDesktop::click(int at_x, int at_y) const {
  Display* x = impl_->x;
  // The pointer moves first, because a button event carries no position and lands wherever the
  // pointer is.
  XTestFakeMotionEvent(x, DefaultScreen(x), at_x, at_y, CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XSync(x, False);
}

// Steps by the picture's own channel count, so an alpha channel is skipped over. The place is not
// checked and must lie inside the picture.
uint32_t pixel_at(GdkPixbuf* picture, int x, int y) {
  const guchar* p =
      gdk_pixbuf_read_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) + x * gdk_pixbuf_get_n_channels(picture);
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Errors in making the folder or saving are dropped, so they do not change a test's result. The
// picture stays the caller's.
void keep_screenshot(GdkPixbuf* picture, const std::string& name) {
  const char* folder = std::getenv("VORN_TEST_SCREENSHOTS");
  if (!folder || !*folder || !picture) return;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  std::string path = (std::filesystem::path(folder) / (name + ".png")).string();
  gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
}

}  // namespace vorn::testing
