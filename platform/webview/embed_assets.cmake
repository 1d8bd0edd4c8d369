# qorb_embed_assets(target DIR dir [PREFIX /url/prefix] NAME function [EXCLUDE_REGEX re])
# Compresses every file under DIR with Brotli at build time and compiles them into `target`,
# keyed by PREFIX + the file's path relative to DIR ("/index.html" for the default prefix "/").
# Files whose path relative to DIR matches EXCLUDE_REGEX are left out.
# The table is reached through qorb::embedded::<NAME>(), declared with QORB_EMBEDDED_ASSETS(NAME)
# from platform/webview/assets.hpp. Adding or removing a file re-runs the configure step.
function(qorb_embed_assets target)
  cmake_parse_arguments(ARG "" "DIR;PREFIX;NAME;EXCLUDE_REGEX" "" ${ARGN})
  if(NOT ARG_DIR OR NOT ARG_NAME)
    message(FATAL_ERROR "qorb_embed_assets: DIR and NAME are required")
  endif()
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "/")
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  if(ARG_EXCLUDE_REGEX)
    list(FILTER files EXCLUDE REGEX "^${dir}/(${ARG_EXCLUDE_REGEX})")
  endif()
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${ARG_NAME}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND qorb_embed_assets_tool "${out}" "${ARG_NAME}" "${dir}" "${ARG_PREFIX}" ${files}
    DEPENDS qorb_embed_assets_tool ${files}
    COMMENT "Embedding ${dir} as qorb::embedded::${ARG_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_link_libraries(${target} PRIVATE qorb_webview_assets)
endfunction()
