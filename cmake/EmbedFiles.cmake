# qm_embed_files(OUT_VAR symbol file [symbol file]...)
#
# Compiles files into the program: writes an assembly file to the current binary folder that
# holds each file's bytes from `symbol` to `symbol_end`, followed by one NUL byte so that the C++
# side may also read the text as a C string, and sets OUT_VAR to its path for add_library. The
# object is assembled again whenever one of the files changes.
function(qm_embed_files out_var)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "qm_embed_files(${out_var}): give pairs of a symbol and a file")
  endif()
  list(GET pairs 0 first_symbol)
  set(asm "  .section .rodata\n")
  set(files "")
  while(pairs)
    list(POP_FRONT pairs symbol file)
    string(APPEND asm "  .global ${symbol}\n  .global ${symbol}_end\n"
                      "${symbol}:\n  .incbin \"${file}\"\n${symbol}_end:\n  .byte 0\n")
    list(APPEND files "${file}")
  endwhile()
  string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${first_symbol}.S")
  # Written only when it changed, so that configuring again assembles nothing anew.
  file(CONFIGURE OUTPUT "${out}" CONTENT "${asm}" @ONLY)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${files}")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
