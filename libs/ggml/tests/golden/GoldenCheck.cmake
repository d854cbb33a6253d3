# The committed golden fixture must be what the independent script produces. Skipped (status 77)
# when Debian's python3-numpy is not installed; a failure under CI=true, where bootstrap installs it.
add_test(NAME ggml-quant-golden-fixture
  COMMAND sh -c "/usr/bin/python3 -c 'import numpy' 2>/dev/null || { echo 'python3-numpy not found: skipped'; [ \"$CI\" = true ] && exit 1; exit 77; }; /usr/bin/python3 make_quant_golden.py | cmp - quant_golden.txt"
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests/golden)
set_tests_properties(ggml-quant-golden-fixture PROPERTIES LABELS ggml SKIP_RETURN_CODE 77)
