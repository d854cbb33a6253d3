# Warnings on everywhere; the ones that point at real faults stop the build.
add_library(vestral_warnings INTERFACE)
target_compile_options(vestral_warnings INTERFACE
  -Wall -Wextra
  # g++ 12 reports std::string copies as overlapping (a known false positive of that release).
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>
  # Designated initializers leave the other members at their defaults on purpose.
  -Wno-missing-field-initializers
  -Werror=return-type
  -Werror=switch
  -Werror=format-security
  -Werror=delete-non-virtual-dtor
  -Werror=implicit-fallthrough
  -Werror=unused-result
  $<$<COMPILE_LANGUAGE:C>:-Werror=implicit-function-declaration -Werror=incompatible-pointer-types>)
