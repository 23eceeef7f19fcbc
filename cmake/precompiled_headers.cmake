# Precompiled headers, given to the targets after they are all defined, so
# that a library, a test program or a source file added anywhere gets them
# with nothing to do.
#
# clang (the sanitizer, desktop and Windows builds) loads a precompiled
# header lazily, in a fraction of a second, and reading the standard library,
# Asio, {fmt}, spdlog and nlohmann-json took it several seconds per file; g++
# loads the whole image (about 170 MB for that set) and took as long for it as
# for reading the headers, so with g++ only GoogleTest and GMock, which every
# test file reads, are precompiled.
#
#   - clang: a library or program of ours with two or more C++ files and
#     corvanta_base among what it links: the precompiled header of
#     cmake/pch/library.hpp, built with its own flags (the fuzzer coverage
#     options, say, differ from library to library). Targets whose flags are
#     alike (options, definitions and features of their own and of what they
#     link) share one, through REUSE_FROM: most libraries are, and each
#     precompiled header cost as much as several files and held up the rest
#     of its library while it was built;
#   - a program or helper library under tests/ that links GoogleTest: the one
#     precompiled header of corvanta_test_pch (cmake/pch/gtest.hpp, with
#     clang also library.hpp), through REUSE_FROM. clang refuses a
#     precompiled header built with other language options, so such a target
#     must not change them (a definition of its own is fine);
#   - anything else (one-file programs, the fuzzers' single files, Windows
#     probes and DLLs): none, it would cost more than it saves.
#
# On Windows Asio brings <windows.h>, so with the libraries' precompiled
# header its lower-case macros (`far`, `near`, `interface`) hold in every
# file: no name of ours may take them.
#
# A source file that must not see the headers first sets the source property
# SKIP_PRECOMPILE_HEADERS. CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without
# any (to find a missing #include, which a precompiled header hides).

set(CORVANTA_PCH_DIR ${CMAKE_CURRENT_LIST_DIR}/pch)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The file times of the headers stay out of the precompiled header, so that
  # ccache can hand one built in another tree to this one.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# Every target defined in `dir` and the folders below it.
function(corvanta_pch_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvanta_pch_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets that `target` links, directly or through others (names only;
# aliases resolved).
function(corvanta_pch_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(real ${t} ALIASED_TARGET)
    if(real)
      set(t ${real})
    endif()
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(type ${t} TYPE)
    get_target_property(imported ${t} IMPORTED)
    set(deps "")
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    get_target_property(ideps ${t} INTERFACE_LINK_LIBRARIES)
    foreach(d IN LISTS deps ideps)
      if(d AND TARGET ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# A digest of what decides how `target`'s files are compiled: its own
# options, definitions and features, and the usage requirements of the
# targets it links (directly, and through their interfaces). A target that
# cannot be seen from here (imported in a subdirectory, as pkg-config's
# are) counts by its name: only targets that link it too share with this one.
function(corvanta_pch_flags_digest target out)
  set(own "")
  foreach(p COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FEATURES CXX_STANDARD CXX_EXTENSIONS POSITION_INDEPENDENT_CODE)
    get_target_property(v ${target} ${p})
    string(REPLACE ";" "," v "${v}")
    string(APPEND own "${p}=${v}\n")
  endforeach()
  set(usage "")
  set(seen "")
  get_target_property(todo ${target} LINK_LIBRARIES)
  while(todo)
    list(POP_FRONT todo d)
    if(NOT d OR d MATCHES "^\\$<LINK_ONLY:")
      continue()  # linked only, no flags
    endif()
    if(NOT TARGET ${d})
      list(APPEND usage "link=${d}")
      continue()
    endif()
    get_target_property(real ${d} ALIASED_TARGET)
    if(real)
      set(d ${real})
    endif()
    if(d IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${d})
    foreach(p INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_FEATURES)
      get_target_property(v ${d} ${p})
      if(v)
        string(REPLACE ";" "," v "${v}")
        list(APPEND usage "${p}=${v}")
      endif()
    endforeach()
    get_target_property(next ${d} INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND todo ${next})
    endif()
  endwhile()
  list(SORT usage)
  list(REMOVE_DUPLICATES usage)
  string(SHA1 digest "${own}${usage}")
  set(${out} ${digest} PARENT_SCOPE)
endfunction()

function(corvanta_precompile_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  # Asio's own compiled part: it defines what the headers only declare and
  # must read them itself.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/base/asio_impl.cpp
    DIRECTORY ${PROJECT_SOURCE_DIR}/src/base PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

  set(pch_libraries OFF)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(pch_libraries ON)
  endif()
  set(gtest_targets GTest::gtest GTest::gmock GTest::gtest_main GTest::gmock_main gtest gmock gtest_main gmock_main)
  set(test_pch "")
  if(CORVANTA_TESTS AND TARGET GTest::gmock AND TARGET corvanta_base)
    # Holds the tests' precompiled header; its flags are those of a test
    # program without a definition of its own.
    set(empty ${CMAKE_BINARY_DIR}/corvanta_test_pch.cpp)
    file(CONFIGURE OUTPUT ${empty} CONTENT "// Holds the tests' precompiled header.\n")
    add_library(corvanta_test_pch OBJECT ${empty})
    target_link_libraries(corvanta_test_pch PRIVATE corvanta_base GTest::gmock GTest::gtest)
    if(pch_libraries)
      target_precompile_headers(corvanta_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${CORVANTA_PCH_DIR}/library.hpp>")
    endif()
    target_precompile_headers(corvanta_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${CORVANTA_PCH_DIR}/gtest.hpp>")
    set(test_pch corvanta_test_pch)
  endif()

  corvanta_pch_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t STREQUAL test_pch)
      continue()
    endif()
    # Only our own targets (not GoogleTest's, which the Windows build adds).
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${dir}" NORMALIZE ours)
    if(NOT ours)
      continue()
    endif()
    corvanta_pch_link_closure(${t} closure)
    if(NOT corvanta_base IN_LIST closure)
      continue()
    endif()
    set(links_gtest OFF)
    foreach(g IN LISTS gtest_targets)
      if(TARGET ${g})
        get_target_property(real ${g} ALIASED_TARGET)
        if(NOT real)
          set(real ${g})
        endif()
        if(real IN_LIST closure)
          set(links_gtest ON)
        endif()
      endif()
    endforeach()
    cmake_path(APPEND PROJECT_SOURCE_DIR tests OUTPUT_VARIABLE tests_dir)
    cmake_path(IS_PREFIX tests_dir "${dir}" NORMALIZE under_tests)
    if(under_tests AND links_gtest AND test_pch)
      target_precompile_headers(${t} REUSE_FROM ${test_pch})
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources n)
    if(pch_libraries AND n GREATER_EQUAL 2)
      corvanta_pch_flags_digest(${t} digest)
      list(LENGTH closure size)
      list(APPEND pch_users ${t})
      set(pch_digest_${t} ${digest})
      set(pch_size_${t} ${size})
    endif()
  endforeach()

  # One target of each group of alike ones builds the precompiled header, the
  # others reuse it and so wait for that target: it is the one that links the
  # fewest targets. A target links more than any it depends on, so these
  # waits never run against the build order, and never in a circle.
  foreach(t IN LISTS pch_users)
    set(d ${pch_digest_${t}})
    if(NOT DEFINED pch_donor_${d} OR pch_size_${t} LESS pch_size_${pch_donor_${d}})
      set(pch_donor_${d} ${t})
    endif()
  endforeach()
  foreach(t IN LISTS pch_users)
    set(donor ${pch_donor_${pch_digest_${t}}})
    if(donor STREQUAL t)
      target_precompile_headers(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${CORVANTA_PCH_DIR}/library.hpp>")
    else()
      target_precompile_headers(${t} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()
