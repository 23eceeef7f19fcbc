# Unity builds of our libraries (option CORVANTA_UNITY_BUILD; the windows
# preset turns it on): g++ spends most of each file's time reading
# the same standard, Asio, {fmt} and spdlog headers, so compiling several
# files of a library as one saves most of that. With clang's precompiled
# headers (the Windows build) a batch still takes half the time of its files
# compiled alone: the templates they share are instantiated and compiled once. The sanitizer and dev builds
# compile every file alone and so still catch a missing #include.
#
# A file joins its library's unity files only when nothing it defines at file
# scope can meet a name of another file: files with an anonymous namespace,
# file-scope static, const, constexpr or inline definitions, type aliases,
# using-directives or -declarations at file scope, macros or extern "C" are
# compiled alone. The test is on the text, so a new file needs no list entry.
# (Our namespace bodies are not indented: a definition at column 0 is at
# namespace scope.)

set(CORVANTA_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity file (option CORVANTA_UNITY_BUILD)")

# Whether `file` may share a unity file with others.
function(corvanta_unity_safe file out)
  set(${out} OFF PARENT_SCOPE)
  if(NOT EXISTS ${file})
    # Generated at build time (say, the dashboard's bytes): compiled alone.
    return()
  endif()
  file(READ ${file} text)
  string(PREPEND text "\n")
  if(text MATCHES "namespace[ \t]*{"
     OR text MATCHES "\n(static|constexpr|const|inline|extern \"C\"|#define|#undef|namespace [A-Za-z_0-9:]+ *=)[ \t\n]"
     OR text MATCHES "\nusing ")
    return()
  endif()
  set(${out} ON PARENT_SCOPE)
endfunction()

function(corvanta_unity_build)
  if(NOT CORVANTA_UNITY_BUILD)
    return()
  endif()
  cmake_path(APPEND PROJECT_SOURCE_DIR src OUTPUT_VARIABLE src_dir)
  corvanta_pch_targets_in(${src_dir} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(sources ${t} SOURCES)
    set(joined 0)
    foreach(s IN LISTS sources)
      if(NOT s MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
      corvanta_unity_safe(${path} safe)
      if(safe)
        math(EXPR joined "${joined} + 1")
      else()
        set_source_files_properties(${path} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    if(joined GREATER_EQUAL 2)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANTA_UNITY_BATCH_SIZE})
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # g++ warns that a coroutine's frame, defined in a file that another
        # one includes, has a member of a type without linkage (the frame's
        # own temporaries); compiled alone the same file gets no warning.
        target_compile_options(${t} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>")
      endif()
    endif()
  endforeach()
endfunction()
