# owl_library(NAME DIR DEPS...): one static library from every .cpp in DIR (excluding
# programs named *_main.cpp). A folder with no sources yet gives an interface library,
# so the graph stays the same while a subsystem is being built.
#
# Headers are included as "<folder>/<name>.h" (for example "keydb/ring_pool.h"). Each
# library gets an include root of its own in the build tree that holds only its folder,
# and passes it on to whoever links it; so a library sees the headers of the libraries it
# links and no others, and a header of a higher layer cannot be included by accident.
# Links are PRIVATE: nothing is seen by way of another library, so DEPS names every
# library whose headers the folder includes, directly or through a header of DEPS.
function(owl_library name dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(srcs)
  foreach(f ${all})
    get_filename_component(stem ${f} NAME_WE)
    if(NOT stem MATCHES "_main$")
      list(APPEND srcs ${f})
    endif()
  endforeach()
  get_filename_component(folder ${dir} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  file(REMOVE ${root}/${folder})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PRIVATE ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()
