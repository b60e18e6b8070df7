# kovalog_scdoc_page(SOURCE OUTPUT): renders the scdoc page SOURCE into the
# manual page OUTPUT at build time (KOVALOG_SCDOC is the scdoc program).
function(kovalog_scdoc_page source output)
  get_filename_component(name ${output} NAME)
  get_filename_component(directory ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\""
            ${KOVALOG_SCDOC} ${source} ${output}
    DEPENDS ${source}
    COMMENT "Rendering ${name}"
    VERBATIM)
endfunction()
