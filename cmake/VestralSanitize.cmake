# Sanitizer builds: VESTRAL_SANITIZE=address (AddressSanitizer with UndefinedBehaviorSanitizer)
# or thread (ThreadSanitizer). Every target of the build gets the flags.
set(VESTRAL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE VESTRAL_SANITIZE PROPERTY STRINGS "" address thread)
if(VESTRAL_SANITIZE STREQUAL "address")
  # g++ 12 reports instrumented code as maybe-uninitialized where the plain build is clean.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(VESTRAL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VESTRAL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESTRAL_SANITIZE must be empty, address or thread, not '${VESTRAL_SANITIZE}'")
endif()
