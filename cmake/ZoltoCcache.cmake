# The compiler launcher: ccache, where its cache can be written. Under an
# account without a writable home (nobody, HOME=/nonexistent) every compile
# would otherwise fail on ccache's own folders. Decided when the build is
# configured, from that moment's environment; ccache itself says where its
# cache is (CCACHE_DIR, its configuration files, XDG_CACHE_HOME or HOME).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  execute_process(COMMAND ${CCACHE_PROGRAM} --get-config cache_dir RESULT_VARIABLE ccache_rc
                  OUTPUT_VARIABLE ccache_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # ccache makes the folders it lacks: the nearest one that exists must be a
  # folder this account may write into.
  set(ccache_writable FALSE)
  if(ccache_rc EQUAL 0 AND IS_ABSOLUTE "${ccache_dir}")
    set(existing "${ccache_dir}")
    while(NOT EXISTS "${existing}")
      cmake_path(GET existing PARENT_PATH existing)
    endwhile()
    if(IS_DIRECTORY "${existing}")
      execute_process(COMMAND test -w "${existing}" RESULT_VARIABLE writable_rc)
      if(writable_rc EQUAL 0)
        set(ccache_writable TRUE)
      endif()
    endif()
  endif()
  if(ccache_writable)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  else()
    message(STATUS "Not using ccache: its cache folder '${ccache_dir}' cannot be written")
  endif()
endif()
