# PELLORA_SANITIZE=address,undefined (or thread) instruments every target.
if(PELLORA_SANITIZE)
  add_compile_options(-fsanitize=${PELLORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PELLORA_SANITIZE})
endif()
if(PELLORA_FUZZ)
  # Everything is instrumented for coverage as well as for ASan and UBSan; the fuzz targets add
  # the driver. Undefined behaviour aborts the run, so the fuzzer keeps the input instead of
  # printing a diagnostic and going on. The tests of the same build link the sanitizers' own
  # no-op coverage hooks, so one build serves the sanitized tests and the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(PELLORA_SANITIZE OR PELLORA_FUZZ)
  # The usual level for sanitized code: its reports stay readable, and it builds faster than -O2.
  add_compile_options(-O1)
endif()
