# Sourced by build.sh, demo.sh and test.sh: one configuration of build/ that
# all three share, so they can run in any order on one clone without
# reconfiguring or rebuilding each other's work.

# The plain build of build/ (test.sh adds nothing to it; demo.sh builds only
# the targets it runs from the same configuration).
plain_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc)

# configure DIR cmake-options...: configures DIR with Ninja. A DIR that an
# older script configured with another generator is configured afresh (CMake
# refuses to change the generator of a build folder).
configure() {
  local dir=$1; shift
  local cache=$dir/CMakeCache.txt
  if [[ -f $cache ]] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "reconfiguring $dir with Ninja (it was configured with another generator)"
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
  cmake -S "$root" -B "$dir" -G Ninja "$@"
}
