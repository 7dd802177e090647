# PELLORA_SANITIZE=address,undefined (or thread) instruments every target.
if(PELLORA_SANITIZE)
  add_compile_options(-fsanitize=${PELLORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${PELLORA_SANITIZE})
endif()
if(PELLORA_FUZZ)
  # Everything that a fuzz target links is instrumented for coverage; the targets add the driver.
  # Undefined behaviour aborts the run, so the fuzzer keeps the input instead of printing a
  # diagnostic and going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
