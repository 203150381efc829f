# Flags and helpers shared by every target.

if(WIN32)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  # Every PE file links the runtime statically: the DLL lands in arbitrary processes
  # that carry no mingw runtime DLL.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
else()
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()

add_compile_options(-Wall -Wextra)

if(TARVELO_SANITIZE AND NOT WIN32)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# tarvelo_test(NAME [ISOLATED] SOURCES... LIBS ...): one executable, one CTest test (a Wine
# start per executable is the expensive part, so GoogleTest cases stay inside one process).
# ISOLATED: the program runs on a desktop of its own, for tests whose windows titled
# "Tarvelo" must not meet those of tests running beside them. ISOLATED and DESKTOP tests make
# windows, and run one at a time: Wine starts a desktop process for the first window of a
# desktop, and several starting at once stall each other for many seconds.
function(tarvelo_test name)
  cmake_parse_arguments(T "ISOLATED;DESKTOP" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_ISOLATED)
    target_link_libraries(${name} PRIVATE ${T_LIBS} tarvelo_isolated_main gtest)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gtest_main)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(WIN32 AND (T_ISOLATED OR T_DESKTOP))
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine_desktop)
  endif()
endfunction()

# tarvelo_exports(TARGET DEF_FILE): a DLL's module-definition file. The files give the 32-bit
# form, where a stdcall function is exported undecorated from its decorated symbol
# ("WSPStartup = WSPStartup@76"). x64 has one calling convention and decorates nothing, so the
# 64-bit build links a copy with each "= Symbol@N" dropped rather than leaning on the linker's
# silent stdcall fix-up.
function(tarvelo_exports target def)
  get_filename_component(source ${def} ABSOLUTE)
  # A name the file gets wrong is an error, never a guess of the linker's.
  target_link_options(${target} PRIVATE -Wl,--disable-stdcall-fixup)
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_sources(${target} PRIVATE ${source})
    return()
  endif()
  file(READ ${source} text)
  string(REGEX REPLACE "[ \t]*=[ \t]*[A-Za-z_][A-Za-z0-9_]*@[0-9]+" "" text "${text}")
  get_filename_component(name ${def} NAME)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/x64/${name})
  file(CONFIGURE OUTPUT ${generated} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  target_sources(${target} PRIVATE ${generated})
endfunction()
