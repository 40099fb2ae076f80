# The programs' folder, as the build leaves it in BRENLOW_BIN_DIR and as `cmake --install` lays it
# out in <prefix>/bin: tessel, brenlow and brenlow-svcd with the files they read at run time beside
# them, the shipped rule sets (copied into a user's work folder when the subscription carries none)
# and the app's assets under data/assets (the tray icon). The test peers, test programs and the demo
# driver land in the build's folder too but are never installed.

set(BRENLOW_RULE_SETS "${CMAKE_SOURCE_DIR}/data/geosite-cn.mrs" "${CMAKE_SOURCE_DIR}/data/geoip-cn.mrs")
file(GLOB_RECURSE BRENLOW_ASSETS CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/data"
  "${CMAKE_SOURCE_DIR}/data/assets/*")

set(brenlow_runtime_outputs "")
foreach(src IN LISTS BRENLOW_RULE_SETS)
  get_filename_component(name "${src}" NAME)
  list(APPEND brenlow_runtime_outputs "${BRENLOW_BIN_DIR}/${name}")
  add_custom_command(OUTPUT "${BRENLOW_BIN_DIR}/${name}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${src}" "${BRENLOW_BIN_DIR}/${name}"
    DEPENDS "${src}" COMMENT "Shipped rule set ${name} beside the programs")
endforeach()
foreach(rel IN LISTS BRENLOW_ASSETS)
  list(APPEND brenlow_runtime_outputs "${BRENLOW_BIN_DIR}/data/${rel}")
  add_custom_command(OUTPUT "${BRENLOW_BIN_DIR}/data/${rel}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${CMAKE_SOURCE_DIR}/data/${rel}" "${BRENLOW_BIN_DIR}/data/${rel}"
    DEPENDS "${CMAKE_SOURCE_DIR}/data/${rel}" COMMENT "App asset ${rel} beside the programs")
endforeach()
add_custom_target(brenlow_runtime_files DEPENDS ${brenlow_runtime_outputs})

# After the programs' targets exist: each program brings its folder's files along, and the install
# holds exactly the shipped programs and those files.
function(brenlow_install_layout)
  set(programs tessel brenlow-svcd)
  if(TARGET brenlow)
    list(APPEND programs brenlow)
  endif()
  foreach(p IN LISTS programs)
    add_dependencies(${p} brenlow_runtime_files)
  endforeach()
  install(TARGETS ${programs} RUNTIME DESTINATION bin)
  install(FILES ${BRENLOW_RULE_SETS} DESTINATION bin)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/data/assets" DESTINATION bin/data)
endfunction()
