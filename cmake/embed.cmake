# Writes the file IN as a C++ array, for the picture library to carry one of its programs (the
# SVG drawing, the decoding) as picture::detail::k<NAME>Image and k<NAME>Size:
#   cmake -DIN=FILE -DOUT=FILE.cpp -DNAME=SvgDraw -P embed.cmake
get_filename_component(program "${IN}" NAME)
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Lines of 32 bytes, 160 characters each.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.new"
  "// Made by cmake/embed.cmake from the program ${program}: do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace picture {\nnamespace detail {\n\n"
  "extern const unsigned char k${NAME}Image[];\nextern const std::size_t k${NAME}Size;\n"
  "alignas(16) const unsigned char k${NAME}Image[] = {\n${bytes}\n};\n"
  "const std::size_t k${NAME}Size = ${size};\n\n"
  "}  // namespace detail\n}  // namespace picture\n")
file(RENAME "${OUT}.new" "${OUT}")
