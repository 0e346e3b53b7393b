#pragma once
// Commands that exist only in builds with test hooks, so that browser tests can check
// the byte envelope and event delivery end to end, and list the command table. Never in a release build.
#include "src/host/app.h"

namespace vorn {

// Answers the call when it names a test command; false otherwise.
bool handle_test_command(host::App& app, host::Invocation& invocation, host::Reply& reply);

}  // namespace vorn
