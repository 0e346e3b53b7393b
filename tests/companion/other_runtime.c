/* Stands in for a speech runtime of another release: only its version answers. */
const char* SherpaOnnxGetVersionStr(void) { return "1.13.4"; }
