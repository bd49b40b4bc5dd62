# zelvo_embed_tree(TARGET DIR HEADER FUNCTION): a small library TARGET whose one
# function (declared in HEADER, defined here) gives the files under DIR as a
# zelvo::FileTree compiled into the program. Only this library is rebuilt
# when a file under DIR changes; the programs that link it are relinked.
function(zelvo_embed_tree target dir header function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  list(SORT files)
  set(abs)
  foreach(f IN LISTS files)
    list(APPEND abs ${dir}/${f})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_data.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DOUT=${out} -DHEADER=${header} -DFUNCTION=${function}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_tree_gen.cmake
    DEPENDS ${abs} ${PROJECT_SOURCE_DIR}/cmake/embed_tree_gen.cmake
    COMMENT "Embedding the files of ${dir}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC zelvo::base)
endfunction()
