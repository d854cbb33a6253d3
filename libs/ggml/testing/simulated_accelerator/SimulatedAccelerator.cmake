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
  # name, device name, PCI vendor, device target, driver version, extra definition ("-" for none)
  set(vk_target vk_caps_0123abcd_89abcdef_0123456789abcdef0123456789abcdef)
  foreach(variant "vulkan-sim;Vulkan0;0x1002;${vk_target};1.3.250;-" "cuda-sim;CUDA0;0x10de;sm_86;535.104.5;-"
                  "vulkan-sim-misnamed;SimGPU0;0;${vk_target};1.3.250;-"
                  "vulkan-sim-empty;Vulkan0;0;${vk_target};1.3.250;SIM_NO_REGISTRATION"
                  "vulkan-sim-nodevice;Vulkan0;0;${vk_target};1.3.250;SIM_NO_DEVICES"
                  "vulkan-sim-crash;Vulkan0;0x1002;${vk_target};1.3.250;SIM_COMPUTE_FAILURE=1"
                  "vulkan-sim-hang;Vulkan0;0x1002;${vk_target};1.3.250;SIM_COMPUTE_FAILURE=2"
                  "vulkan-sim-mute-hang;Vulkan0;0x1002;${vk_target};1.3.250;SIM_COMPUTE_FAILURE=4"
                  "vulkan-sim-nan;Vulkan0;0x1002;${vk_target};1.3.250;SIM_COMPUTE_FAILURE=3"
                  "vulkan-sim-helper;Vulkan0;0x1002;${vk_target};1.3.250;SIM_COMPUTE_FAILURE=5"
                  "vulkan-sim-chatty;Vulkan0;0x1002;${vk_target};1.3.250;SIM_STDOUT_CHATTER"
                  "vulkan-sim-init-crash;Vulkan0;0x1002;${vk_target};1.3.250;SIM_INIT_FAILURE=1"
                  "vulkan-sim-init-hang;Vulkan0;0x1002;${vk_target};1.3.250;SIM_INIT_FAILURE=2"
                  "vulkan-sim-dep;Vulkan0;0x1002;${vk_target};1.3.250;SIM_DEPENDENCY")
    list(GET variant 0 name)
    list(GET variant 1 device)
    list(GET variant 2 vendor)
    list(GET variant 3 target)
    list(GET variant 4 driver)
    list(GET variant 5 extra)
    if(extra STREQUAL "-")
      set(extra "")
    endif()
    add_library(ggml-${name} MODULE ${dir}/simulated_accelerator/module.cpp ${header} $<TARGET_OBJECTS:ggml-sim-device>)
    target_include_directories(ggml-${name} PRIVATE ${dir} ${generated})
    target_compile_definitions(ggml-${name} PRIVATE SIM_DEVICE_NAME="${device}" SIM_PCI_VENDOR_ID=${vendor}
      SIM_DEVICE_TARGET="${target}" SIM_DRIVER_VERSION="${driver}" ${extra})
    target_link_libraries(ggml-${name} PRIVATE ggml vestral_warnings)
    target_link_options(ggml-${name} PRIVATE -Wl,--no-undefined)
    # Apart from the build's own libraries, whose folder the bundle manifest describes.
    set_target_properties(ggml-${name} PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX lib OUTPUT_NAME ggml-${name}
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/simulated-accelerators)
  endforeach()
  # The library "vulkan-sim-dep" needs, as libsimdep.so.1: the genuine copy a pack ships, and an
  # impostor of the same SONAME on the plugin's run path, where the linker's search finds it first.
  foreach(kind "genuine;1" "impostor;2")
    list(GET kind 0 name)
    list(GET kind 1 mark)
    add_library(sim-dependency-${name} SHARED ${dir}/simulated_accelerator/dependency.cpp)
    target_compile_definitions(sim-dependency-${name} PRIVATE SIM_DEPENDENCY_MARK=${mark})
    set_target_properties(sim-dependency-${name} PROPERTIES OUTPUT_NAME simdep SOVERSION 1
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/simulated-accelerators/${name})
  endforeach()
  target_link_libraries(ggml-vulkan-sim-dep PRIVATE sim-dependency-genuine)
  add_dependencies(ggml-vulkan-sim-dep sim-dependency-impostor)
  set_target_properties(ggml-vulkan-sim-dep PROPERTIES SKIP_BUILD_RPATH ON)
  target_link_options(ggml-vulkan-sim-dep PRIVATE -Wl,-rpath,${CMAKE_BINARY_DIR}/simulated-accelerators/impostor)
endfunction()
