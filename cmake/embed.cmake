# Turns every top-level file of a folder into a byte array compiled into the
# binary, with a table from file name to bytes. Regenerated when a file changes.
function(wf_embed_dir dir out)
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding web files")
endfunction()
