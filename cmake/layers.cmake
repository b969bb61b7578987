# The core is built as one static library per folder, in layers: a folder
# may include its own headers and those of the folders it lists, and
# nothing else. Every build checks the includes of each folder
# (cmake/check_layer.cmake); an include that reaches past the list fails
# the build before anything is compiled.
#
#   base     core/*.h, *.cpp          the small shared pieces (the digest too)
#   net      core/net                 sockets, HTTP, event streams
#   desktop  core/desktop             the operating system's programs
#   access   core/access              pairing codes, QR
#   intake   core/intake              uploads, names, history, guests
#   peers    core/peers               discovery, offers, sending, stages
#   hub      core/hub                 the server: routes, endpoints, wiring
#
# access, intake and peers are siblings: each uses base and net, none of
# them another; only the hub joins them.
#
# wf_layer(NAME DIR USES...): USES are the folders below it that it may use.
function(wf_layer name dir)
  set(uses ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  set(stamp ${CMAKE_BINARY_DIR}/layers/${name}.checked)
  string(JOIN "," allowed ${name} ${uses})
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLAYER=${name} -DROOT=${CMAKE_SOURCE_DIR} -DDIR=${dir} -DALLOWED=${allowed}
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/check_layer.cmake
    DEPENDS ${sources} ${headers} ${CMAKE_SOURCE_DIR}/cmake/check_layer.cmake
    COMMENT "Checking the includes of ${dir}"
    VERBATIM)
  add_custom_target(wf_${name}_layer DEPENDS ${stamp})
  add_library(wf_${name} STATIC ${sources})
  add_dependencies(wf_${name} wf_${name}_layer)
  target_include_directories(wf_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  foreach(u ${uses})
    target_link_libraries(wf_${name} PUBLIC wf_${u})
  endforeach()
endfunction()
