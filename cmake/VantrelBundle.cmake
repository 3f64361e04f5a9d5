# OpenFX bundles: an effect library becomes
#   <root>/<Effect>.ofx.bundle/Contents/Linux-x86-64/<Effect>.ofx
# with <root> = <build>/bundles (installed by `cmake --install`, default prefix /usr/OFX/Plugins)
# or, for TEST bundles, <build>/test-bundles (installed only with the component
# vantrel-test-bundles, never by default).
#
# vantrel_ofx_bundle(<Effect> SOURCES <files...> [LIBS <libraries...>] [TEST])
#
# The library is compiled with hidden visibility, keeps the symbols of the static libraries it
# links to itself, and exports exactly OfxGetNumberOfPlugins and OfxGetPlugin (a version script,
# so that no template or inline function of the standard library leaks into the host's symbol
# space). It carries its own C++ runtime and asks the system for nothing newer than glibc 2.28,
# so that it loads on the oldest systems hosts run on, beside whatever libstdc++ the host loads.
# The bundle's directory is recorded in the target property VANTREL_BUNDLE_DIR.

set(VANTREL_OFX_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/ofx_exports.map)

# vantrel_ofx_bundle_objects(<name> SOURCES <files...> [LIBS <libraries...>])
#
# Sources that several bundles of one effect share unchanged (the shipped bundle and its test
# builds, which differ only in a few files' definitions), compiled once as the bundles compile
# theirs. A bundle takes them with SOURCES $<TARGET_OBJECTS:<name>>.
function(vantrel_ofx_bundle_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  vantrel_warnings(${name})
endfunction()

function(vantrel_ofx_bundle effect)
  cmake_parse_arguments(ARG "TEST" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "vantrel_ofx_bundle(${effect}): no SOURCES")
  endif()
  if(ARG_TEST)
    set(root ${CMAKE_BINARY_DIR}/test-bundles)
  else()
    set(root ${CMAKE_BINARY_DIR}/bundles)
  endif()
  set(bundle ${root}/${effect}.ofx.bundle)
  set(binary_dir ${bundle}/Contents/Linux-x86-64)

  add_library(${effect} MODULE ${ARG_SOURCES})
  target_link_libraries(${effect} PRIVATE ${ARG_LIBS})
  set_target_properties(${effect} PROPERTIES
    PREFIX ""
    SUFFIX ".ofx"
    OUTPUT_NAME ${effect}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${binary_dir}
    VANTREL_BUNDLE_DIR ${bundle}
    LINK_DEPENDS ${VANTREL_OFX_EXPORTS_MAP})
  target_link_options(${effect} PRIVATE
    -Wl,--exclude-libs,ALL
    -Wl,--version-script=${VANTREL_OFX_EXPORTS_MAP}
    # The C++ runtime linked into a shipped bundle keeps process-long state inside it (its
    # exception emergency pool, thread-exit handlers): a bundle unloaded and loaded again would
    # leak the one and could run the other in unmapped code. It stays mapped once loaded, as a
    # shared runtime would; the sanitizer builds' bundles behave alike, so that the tests load
    # them as hosts load the shipped ones (and relocate a large sanitized library once, not at
    # every load).
    -Wl,-z,nodelete)
  # Sanitizer builds are test builds, never shipped: their runtime intercepts thread creation,
  # dynamic loading and allocation by name, which the bindings below would step around (threads
  # it never saw, thread-local blocks it cannot account for), so they keep the system's runtime.
  if(NOT VANTREL_SANITIZE)
    # The C++ runtime and the compiler's support library are linked into the bundle and kept
    # internal to it (--exclude-libs and the version script): hosts load their own libstdc++,
    # often older than ours, before any plug-in, and a bundle that needed ours would not load.
    # Nothing of C++ crosses the OpenFX boundary (C structs, C function pointers and strings
    # only; every exception is caught inside the bundle), so two runtimes in one process never
    # meet.
    target_link_options(${effect} PRIVATE
      -static-libstdc++ -static-libgcc
      # Compilers refer to the pure-virtual handler only weakly, which would leave it to the
      # host's runtime: the bundle's own is linked in.
      -Wl,--undefined=__cxa_pure_virtual)
    # The C library as glibc 2.28 has it (platform/glibc/glibc_baseline.c): the functions that
    # newer versions gave new symbol versions, bound to their old ones. Before 2.34 those of
    # threads and dynamic loading lived in libpthread and libdl, so the bundle names both (stubs
    # on newer systems) and finds them whatever the host itself links.
    target_link_libraries(${effect} PRIVATE vantrel_glibc_baseline)
    target_link_options(${effect} PRIVATE
      LINKER:--push-state,--no-as-needed,-l:libpthread.so.0,-l:libdl.so.2,--pop-state)
  endif()
  if(NOT VANTREL_SANITIZE)
    # Every symbol resolved at link time; with sanitizers the runtime comes from the host side.
    target_link_options(${effect} PRIVATE -Wl,-z,defs)
  endif()
  vantrel_warnings(${effect})

  set(destination ${effect}.ofx.bundle/Contents/Linux-x86-64)
  if(ARG_TEST)
    install(TARGETS ${effect} LIBRARY DESTINATION ${destination}
            COMPONENT vantrel-test-bundles EXCLUDE_FROM_ALL)
  else()
    install(TARGETS ${effect} LIBRARY DESTINATION ${destination} COMPONENT bundles)
  endif()
endfunction()
