# velmora_embed(NAME <name> DIR <folder> [EXCLUDE <regex>...] [DEPENDS <targets>...])
#
# Links every file below <folder> into the library velmora_embed_<name>, with .incbin so that
# large trees compile in no time. C++ code reaches it as
#   namespace velmora::embedded { const base::EmbeddedFS& <name>(); }
# (declared in "base/embedded.h" style headers by the module that owns the tree).
set(VELMORA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)

function(velmora_embed)
  cmake_parse_arguments(E "" "NAME;DIR" "EXCLUDE;DEPENDS;GLOB_DEPENDS" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_DIR}/*)
  set(_out_s ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.S)
  set(_out_cpp ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cpp)
  string(REPLACE ";" "|" _excl "${E_EXCLUDE}")
  add_custom_command(
    OUTPUT ${_out_s} ${_out_cpp}
    COMMAND ${CMAKE_COMMAND} -DNAME=${E_NAME} -DDIR=${E_DIR} -DOUT_S=${_out_s} -DOUT_CPP=${_out_cpp}
            "-DEXCLUDE=${_excl}" -P ${VELMORA_EMBED_SCRIPT}
    DEPENDS ${_files} ${VELMORA_EMBED_SCRIPT} ${E_DEPENDS} ${E_GLOB_DEPENDS}
    COMMENT "Embedding ${E_DIR} as ${E_NAME}"
    VERBATIM)
  add_library(velmora_embed_${E_NAME} STATIC ${_out_s} ${_out_cpp})
  set_source_files_properties(${_out_s} PROPERTIES OBJECT_DEPENDS "${_files}")
  target_link_libraries(velmora_embed_${E_NAME} PUBLIC velmora_base)
endfunction()
