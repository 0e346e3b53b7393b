#pragma once
// The pointer and the top-level windows of other processes on the tests' X display, driven
// through the X server's test extension as a hand on a mouse would (kept apart: X's macros
// clash with the test framework's names).
#include <functional>

namespace vorn::host::gtk_test {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The mapped top-level window of process `pid` of exactly this size, if there is one, with
// its place on the screen.
bool find_window_of(int pid, int width, int height, ScreenRect& found);

// The size of the display's screen.
ScreenRect screen_size();

// Moves the pointer to a place of the screen, presses or lets go of the first button.
// Each waits until the X server has taken the event; `settle` runs between the steps of a
// move (the test turns its loop there, the program under test gets its events as they come).
void pointer_to(int x, int y);
void press_first_button();
void release_first_button();
void move_pointer_in_steps(int from_x, int from_y, int to_x, int to_y, int steps, const std::function<void()>& settle);

}  // namespace vorn::host::gtk_test
