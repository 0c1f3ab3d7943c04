# Turns every licenses/*.txt into a byte array, so the program carries the
# licence texts byte for byte without reading files at run time.
file(GLOB files "${DIR}/*.txt")
list(SORT files)
set(arrays "")
set(table "")
foreach(f ${files})
  get_filename_component(name "${f}" NAME_WE)
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "static const char text_${name}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", text_${name}},\n")
endforeach()
file(WRITE "${OUT}" "// Generated from licenses/*.txt at build time; do not edit.\n#include \"common/licenses.h\"\n\n${arrays}\nconst vn_license_text vn_license_texts[] = {\n${table}};\nconst std::size_t vn_license_count = sizeof(vn_license_texts) / sizeof(vn_license_texts[0]);\n")
