# gold links the hundred-odd programs in a third of the CPU time ld.bfd takes, with the same
# archive rules; a toolchain without it keeps its default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" VESTRAL_HAVE_GOLD_LINKER)
if(VESTRAL_HAVE_GOLD_LINKER)
  add_link_options(-fuse-ld=gold)
endif()
