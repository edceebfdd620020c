# Header-only libraries for a cross build. Asio and nlohmann-json are taken
# from the build machine's /usr/include, but that folder cannot be put on the
# cross compiler's include path (its C library headers would shadow the
# target's), so a folder in the build tree holds links to just these two.
set(MIRELOT_HOST_HEADERS ${CMAKE_BINARY_DIR}/host_headers)
file(MAKE_DIRECTORY ${MIRELOT_HOST_HEADERS})
foreach(entry asio asio.hpp nlohmann)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing (libasio-dev, nlohmann-json3-dev)")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${MIRELOT_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${MIRELOT_HOST_HEADERS}
  INTERFACE_INCLUDE_DIRECTORIES ${MIRELOT_HOST_HEADERS})
