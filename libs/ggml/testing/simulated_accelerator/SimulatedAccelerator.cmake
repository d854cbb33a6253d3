# Loadable simulated accelerators for tests: modules built for this build's host ABI around the
# test device, so the verified loading of a backend pack runs on machines without an accelerator.
# Included where the host ABI header is generated; `header` names it.
function(vestral_simulated_accelerators header)
  set(dir ${PROJECT_SOURCE_DIR}/libs/ggml/testing)
  add_library(ggml-sim-device OBJECT ${dir}/test_device.cpp)
  target_link_libraries(ggml-sim-device PRIVATE ggml)
  target_include_directories(ggml-sim-device PRIVATE ${dir})
  set_target_properties(ggml-sim-device PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
  get_filename_component(generated ${header} DIRECTORY)
  get_filename_component(generated ${generated} DIRECTORY)
  # name, device name, PCI vendor, extra definition
  foreach(variant "vulkan-sim;Vulkan0;0x1002;" "cuda-sim;CUDA0;0x10de;" "vulkan-sim-misnamed;SimGPU0;0;"
                  "vulkan-sim-empty;Vulkan0;0;SIM_NO_REGISTRATION")
    list(GET variant 0 name)
    list(GET variant 1 device)
    list(GET variant 2 vendor)
    list(GET variant 3 extra)
    add_library(ggml-${name} MODULE ${dir}/simulated_accelerator/module.cpp ${header} $<TARGET_OBJECTS:ggml-sim-device>)
    target_include_directories(ggml-${name} PRIVATE ${dir} ${generated})
    target_compile_definitions(ggml-${name} PRIVATE SIM_DEVICE_NAME="${device}" SIM_PCI_VENDOR_ID=${vendor} ${extra})
    target_link_libraries(ggml-${name} PRIVATE ggml vestral_warnings)
    target_link_options(ggml-${name} PRIVATE -Wl,--no-undefined)
    # Apart from the build's own libraries, whose folder the bundle manifest describes.
    set_target_properties(ggml-${name} PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX lib OUTPUT_NAME ggml-${name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/simulated-accelerators)
  endforeach()
endfunction()
