# embed_file(TARGET target INPUT file SYMBOL name)
# Generates a source file that holds the bytes of INPUT as `extern const std::string_view <SYMBOL>`
# and adds it to TARGET. The file is regenerated whenever INPUT changes.
function(embed_file)
  cmake_parse_arguments(EMBED "" "TARGET;INPUT;SYMBOL" "" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded_${EMBED_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${EMBED_INPUT} -DOUTPUT=${output} -DSYMBOL=${EMBED_SYMBOL}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_file_run.cmake"
    DEPENDS "${EMBED_INPUT}" "${PROJECT_SOURCE_DIR}/cmake/embed_file_run.cmake"
    COMMENT "Embedding ${EMBED_INPUT}"
    VERBATIM)
  target_sources(${EMBED_TARGET} PRIVATE "${output}")
endfunction()
