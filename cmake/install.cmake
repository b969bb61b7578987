# Installing on Linux: the binary, the menu entry and its icon, the user
# service that starts the core at login, and "Gửi tới Wayfern" for the file
# managers. The paths inside the installed files are filled in at install
# time, so `cmake --install --prefix P` and DESTDIR both give files that name
# the installed binary. `make uninstall` removes what the last install wrote.
include(GNUInstallDirs)

set(WF_SYSTEMD_USER_UNIT_DIR "${CMAKE_INSTALL_DATADIR}/systemd/user"
    CACHE STRING "Where the systemd user unit goes, relative to the prefix")

set(WF_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging/linux)
set(WF_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)
set(WF_PKG_TEMPLATES wayfern.desktop wayfern.service nautilus-send.sh dolphin-send.desktop
    nemo-send.nemo_action thunar-uca.xml)

# The folders this install is about to make, deepest last, added to a list
# that uninstall reads: it removes those of them left empty, and never a
# folder that was there before.
set(WF_INSTALL_DIRS ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_DATADIR}/applications
    ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
    ${WF_SYSTEMD_USER_UNIT_DIR} ${CMAKE_INSTALL_DATADIR}/nautilus/scripts
    ${CMAKE_INSTALL_DATADIR}/kio/servicemenus ${CMAKE_INSTALL_DATADIR}/nemo/actions
    ${CMAKE_INSTALL_DATADIR}/wayfern)
install(CODE "
  foreach(rel ${WF_INSTALL_DIRS})
    set(dir \"\${CMAKE_INSTALL_PREFIX}\")
    string(REPLACE \"/\" \";\" parts \"\${rel}\")
    foreach(part IN LISTS parts)
      set(dir \"\${dir}/\${part}\")
      if(NOT EXISTS \"\$ENV{DESTDIR}\${dir}\")
        file(APPEND \"${CMAKE_BINARY_DIR}/install_new_dirs.txt\" \"\${dir}\\n\")
      endif()
    endforeach()
  endforeach()
")
install(TARGETS wfcore RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(WF_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(f ${WF_PKG_TEMPLATES})
    configure_file(\"${WF_PKG_SRC}/\${f}.in\" \"${WF_PKG_OUT}/\${f}\" @ONLY)
  endforeach()
")

set(WF_DATA ${CMAKE_INSTALL_DATADIR})
install(FILES ${WF_PKG_OUT}/wayfern.desktop DESTINATION ${WF_DATA}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/public/icon.svg DESTINATION ${WF_DATA}/icons/hicolor/scalable/apps
        RENAME wayfern.svg)
install(FILES ${WF_PKG_SRC}/wayfern-256.png DESTINATION ${WF_DATA}/icons/hicolor/256x256/apps
        RENAME wayfern.png)
install(FILES ${WF_PKG_OUT}/wayfern.service DESTINATION ${WF_SYSTEMD_USER_UNIT_DIR})
# Files reads scripts from ~/.local/share/nautilus/scripts only: a per-user
# install (PREFIX=~/.local) puts it there; a system-wide one leaves it for
# each person to link (see the README).
install(PROGRAMS ${WF_PKG_OUT}/nautilus-send.sh DESTINATION ${WF_DATA}/nautilus/scripts
        RENAME "Gửi tới Wayfern")
# Dolphin wants service menus outside the system folders to be executable.
install(PROGRAMS ${WF_PKG_OUT}/dolphin-send.desktop DESTINATION ${WF_DATA}/kio/servicemenus
        RENAME wayfern-send.desktop)
install(FILES ${WF_PKG_OUT}/nemo-send.nemo_action DESTINATION ${WF_DATA}/nemo/actions
        RENAME wayfern-send.nemo_action)
# Thunar keeps every custom action in one file of the person's own; this is
# the entry to merge into it.
install(FILES ${WF_PKG_OUT}/thunar-uca.xml DESTINATION ${WF_DATA}/wayfern)

if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -DNEW_DIRS=${CMAKE_BINARY_DIR}/install_new_dirs.txt -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
    COMMENT "Removing the files of the last install")
endif()

if(WF_TESTS)
  add_test(NAME linux_install
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(linux_install PROPERTIES TIMEOUT 120)
endif()
