# Browser-side files: clipper.js from the pinned npm package into svgnest/vendor/, and the
# engine's Node tests. Skipped with a message when Node or the npm packages are missing.
find_program(NODE_EXECUTABLE node)
set(TV_CLIPPER_JS ${CMAKE_SOURCE_DIR}/node_modules/clipper-lib/clipper.js)
if(EXISTS ${TV_CLIPPER_JS})
  add_custom_command(OUTPUT ${CMAKE_SOURCE_DIR}/svgnest/vendor/clipper.js
    COMMAND ${CMAKE_COMMAND} -E copy ${TV_CLIPPER_JS} ${CMAKE_SOURCE_DIR}/svgnest/vendor/clipper.js
    DEPENDS ${TV_CLIPPER_JS})
  add_custom_target(svgnest_vendor ALL DEPENDS ${CMAKE_SOURCE_DIR}/svgnest/vendor/clipper.js)
else()
  message(WARNING "node_modules/clipper-lib missing: run scripts/install-deps.sh")
endif()
