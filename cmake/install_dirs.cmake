# Where `cmake --install` (and so `make install` and the Debian package)
# puts things.  GNUInstallDirs gives the usual CMAKE_INSTALL_* directories:
# programs go to CMAKE_INSTALL_SBINDIR, manual pages below
# CMAKE_INSTALL_MANDIR (man8).  The directories below are cache variables,
# so that the install rules of man/, completion/ and scheduled/ share them
# and a packager can set them:
#
#   KQ_BASHCOMPDIR     bash completion scripts (bash-completion's
#                      completionsdir)
#   KQ_SYSTEMDUNITDIR  systemd service and timer units (systemd's
#                      systemdsystemunitdir)
#   KQ_CRONDDIR        cron.d files (SYSCONFDIR/cron.d)
#
# The first two come from the pkg-config files of bash-completion and
# systemd.  Installed below the prefix those files were made for (/usr),
# their paths are taken as they are; below another prefix (/usr/local, a
# home directory) they are rebased onto it.  Without the .pc file a
# directory of the usual layout below the prefix is used.  All are absolute
# paths; DESTDIR is put in front of them by `cmake --install`.
include(GNUInstallDirs)

# kq_install_dir(VAR DIR DOC): sets the cache variable VAR to DIR, again at
# each configuration (the prefix may have changed) unless the user gave it
# a value of their own.
function(kq_install_dir var dir doc)
  if(DEFINED CACHE{${var}} AND NOT "${${var}}" STREQUAL "${_KQ_${var}_DEFAULT}")
    return()
  endif()
  set(${var} ${dir} CACHE PATH "${doc}" FORCE)
  set(_KQ_${var}_DEFAULT ${dir} CACHE INTERNAL "")
endfunction()

# kq_pkg_dir(VAR PACKAGE VARIABLE FALLBACK DOC): kq_install_dir with the
# VARIABLE of PACKAGE's pkg-config file, or FALLBACK without that file.
function(kq_pkg_dir var package variable fallback doc)
  set(dir "")
  if(PKG_CONFIG_EXECUTABLE)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=prefix ${package}
                    OUTPUT_VARIABLE pc_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      set(rebase "")
      if(NOT pc_prefix STREQUAL CMAKE_INSTALL_PREFIX)
        set(rebase --define-variable=prefix=${CMAKE_INSTALL_PREFIX}
                   --define-variable=root_prefix=${CMAKE_INSTALL_PREFIX}
                   --define-variable=rootprefix=${CMAKE_INSTALL_PREFIX}
                   --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR})
      endif()
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${rebase} --variable=${variable} ${package}
                      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE status ERROR_QUIET)
      if(NOT status EQUAL 0)
        set(dir "")
      endif()
    endif()
  endif()
  if(dir STREQUAL "")
    set(dir ${fallback})
    message(STATUS "${package}.pc not found: ${var} defaults to ${dir}")
  endif()
  kq_install_dir(${var} ${dir} "${doc}")
endfunction()

kq_pkg_dir(KQ_BASHCOMPDIR bash-completion completionsdir
           ${CMAKE_INSTALL_FULL_DATADIR}/bash-completion/completions
           "Directory of the bash completion scripts")
kq_pkg_dir(KQ_SYSTEMDUNITDIR systemd systemdsystemunitdir
           ${CMAKE_INSTALL_PREFIX}/lib/systemd/system
           "Directory of the systemd service and timer units")
kq_install_dir(KQ_CRONDDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/cron.d "Directory of the cron.d files")
