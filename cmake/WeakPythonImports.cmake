# Once the top directory is configured, every Python extension module built there (each MODULE
# library) gets a post-build step that marks its imports of the Python C API weak, so that a
# module built for another CPython version loads far enough to refuse that interpreter by name
# (weaken_python_imports.py says why it would not otherwise).
function(quorvale_weaken_python_imports)
  get_property(targets DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "MODULE_LIBRARY")
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "${Python_EXECUTABLE}"
                "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/weaken_python_imports.py" "$<TARGET_FILE:${target}>"
        VERBATIM)
    endif()
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quorvale_weaken_python_imports)
