# Delay-loaded imports. GNU ld has no delay-load switch: each system DLL that
# the library binds at link time but loads only on first use has a .def of
# the functions the library calls (brevik/delayload/<dll>.def), and dlltool
# turns it into a delay-import library. The helper that loads the DLL on the
# first call (__delayLoadHelper2) comes with mingw's own runtime.
#
# brevik_delay_imports(TARGET FOLDER) makes TARGET an interface library that
# links the delay-import library of every .def in FOLDER. A function missing
# from its .def fails to link rather than falling back to a plain import,
# which would load the DLL with the library.
function(brevik_delay_imports target folder)
  file(GLOB defs CONFIGURE_DEPENDS ${folder}/*.def)
  add_library(${target} INTERFACE)
  set(libraries)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
  foreach(def ${defs})
    get_filename_component(dll ${def} NAME_WE)
    set(library ${CMAKE_BINARY_DIR}/lib/lib${dll}_delay.a)
    add_custom_command(
      OUTPUT ${library}
      COMMAND x86_64-w64-mingw32-dlltool --input-def ${def} --output-delaylib lib${dll}_delay.a
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/lib
      DEPENDS ${def}
      COMMENT "Writing the delay-import library of ${dll}.dll")
    list(APPEND libraries ${library})
  endforeach()
  add_custom_target(${target}_libraries DEPENDS ${libraries})
  add_dependencies(${target} ${target}_libraries)
  target_link_libraries(${target} INTERFACE ${libraries})
endfunction()
