// A browser test that cannot run because a tool of the machine is missing (ffmpeg, a PulseAudio
// daemon) skips and says why, unless the run requires every tool (VORN_TEST_REQUIRE_TOOLS set to
// anything but "" or "0", which scripts/test does on CI): then the missing tool is an install
// fault and the test fails. Skips for what the build does not have yet stay skips.
const required = !['', '0', undefined].includes(process.env.VORN_TEST_REQUIRE_TOOLS);

/** The reason to skip with; throws instead when the run requires every tool. */
export function missingTool(reason) {
  if (required) throw new Error(`${reason} (this run requires every tool: VORN_TEST_REQUIRE_TOOLS)`);
  return reason;
}
