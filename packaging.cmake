# Installation as a desktop application and the Debian package built from it.
# The desktop entry, the icon names and the window's class all use the id org.rq54.RQ54,
# so a desktop matches the running window to its entry (name and icon in the task list).

set(RQ54_APP_ID org.rq54.RQ54)
set(RQ54_RESOURCES "${CMAKE_CURRENT_SOURCE_DIR}/resources")

if(TARGET RQ054)
    install(TARGETS RQ054 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES "${RQ54_RESOURCES}/${RQ54_APP_ID}.desktop"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${RQ54_RESOURCES}/${RQ54_APP_ID}.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES "${RQ54_RESOURCES}/rq54-copy.1"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

foreach(size 256 128 64 48 32 16)
    install(FILES "${RQ54_RESOURCES}/icons/rq54-${size}.png"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${RQ54_APP_ID}.png)
endforeach()
install(FILES "${RQ54_RESOURCES}/icons/rq54.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${RQ54_APP_ID}.svg)

# Debian package: cpack --config build/CPackConfig.cmake -G DEB
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rq54)
set(CPACK_PACKAGE_VENDOR "RQ54 developers")
set(CPACK_PACKAGE_CONTACT "RQ54 developers <rq54@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copies a text file, massaging it along the way")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "copies a text file, massaging it along the way\n A small desktop tool with one window: it copies a text file to another,\n dropping every lower-case a and turning every lower-case n into X.\n The command rq54-copy does the same from scripts.")
# dpkg-shlibdeps finds the libraries the programs link (Qt, the C++ run time); the X11
# platform plugin is loaded at run time, so it is named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# Without it the control characters inside a line show as empty boxes instead of their symbols.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-freefont-ttf")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
