# cmake -DOUT=<file.cpp> -DICONS="<name>=<png>|<name>=<png>..." -DLOGO=<png> -P embed_icons.cmake
# Writes the PNG files as byte arrays behind vorn::host::gtk::tray_icons() and
# about_logo_png(). The pairs are joined by "|": a ";" would not survive the command line of a
# build rule.
string(REPLACE "|" ";" ICONS "${ICONS}")
set(body "")
set(entries "")
set(index 0)
foreach(pair IN LISTS ICONS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 file)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kIcon${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", {kIcon${index}, sizeof kIcon${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(READ "${LOGO}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(APPEND body "const unsigned char kLogo[] = {${bytes}};\n")
file(WRITE "${OUT}.tmp" "// Generated from src/host/gtk/icons by embed_icons.cmake; do not edit.\n"
  "#include \"src/host/gtk/gtk_icons.h\"\n\nnamespace vorn::host::gtk {\nnamespace {\n${body}}  // namespace\n\n"
  "const std::vector<EmbeddedIcon>& tray_icons() {\n  static const std::vector<EmbeddedIcon> icons = {\n${entries}  };\n"
  "  return icons;\n}\n\nstd::span<const unsigned char> about_logo_png() { return {kLogo, sizeof kLogo}; }\n\n"
  "}  // namespace vorn::host::gtk\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
