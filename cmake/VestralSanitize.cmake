# Sanitizer builds: VESTRAL_SANITIZE=address (AddressSanitizer with UndefinedBehaviorSanitizer)
# or thread (ThreadSanitizer). Every target of the build gets the flags, unless
# VESTRAL_SANITIZE_ONLY narrows them.
set(VESTRAL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE VESTRAL_SANITIZE PROPERTY STRINGS "" address thread)
# Instrumenting code costs most of a sanitized build's compile time. A build for a few areas' tests
# may instrument only the engine folders (under libs/vestral-core/src) those areas check: the rest
# of the engine and the tensor runtime are then compiled plain. Test programs are always
# instrumented, and AddressSanitizer's allocator still checks every free of plain code.
set(VESTRAL_SANITIZE_ONLY "" CACHE STRING "Engine source folders to instrument; all code when empty")
if(VESTRAL_SANITIZE STREQUAL "address")
  # g++ 12's "undefined" leaves out float-cast-overflow (a NaN or out-of-range float converted to
  # an integer), so it is named, and made fatal, on its own. g++ 12 reports instrumented code as
  # maybe-uninitialized where the plain build is clean. Every memory check is a call into the
  # runtime instead of inline code: the same checks, compiled in 10-15 % less time, and the
  # sanitized tests are short.
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow
                      -fno-omit-frame-pointer -Wno-maybe-uninitialized --param=asan-instrumentation-with-call-threshold=0)
  add_link_options(-fsanitize=address,undefined,float-cast-overflow)
  # Programs at fixed addresses: a position-independent one spends a third of a short test's start
  # relocating itself (vtables, type info, the sanitizer's global descriptors).
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
elseif(VESTRAL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VESTRAL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESTRAL_SANITIZE must be empty, address or thread, not '${VESTRAL_SANITIZE}'")
endif()

# Library code outside the instrumented folders of a narrowed build (a no-op otherwise).
function(vestral_compile_uninstrumented)
  if(VESTRAL_SANITIZE AND VESTRAL_SANITIZE_ONLY)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endforeach()
  endif()
endfunction()
