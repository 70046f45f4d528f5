#!/usr/bin/env bash
# The installed program: installs the g++ build into a staging folder (DESTDIR) and
# checks the tree, the desktop entry and the AppStream metadata with their validators,
# builds the .deb and checks its control fields and contents, then starts the installed
# copy the way its launcher entry does and checks, under Xvfb, that it shows the page.
# The source and build trees are hidden from that run (a mount namespace), so the
# installed copy can only use what it carries. Builds the program first when needed.
# Prints "install: N passed, N failed"; non-zero on failure.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/node.sh
repo=$PWD
build=build
id=com.quorvane.kvr-studio
version=$(sed -n 's/^project(kvr_studio VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
description="KVR Studio — offline desktop shell over kvr-core"

passed=0 failed=0
check() {  # check NAME COMMAND...: one counted check; its output is shown when it fails
  local name=$1 out
  shift
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    [ -n "$out" ] && sed 's/^/     /' <<<"$out"
  fi
}
finish() {
  echo "install: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

if [ ! -x "$build/apps/studio/native/shell/kvr-studio" ]; then
  bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
    { failed=1; echo "FAIL the program did not build"; finish; }
fi

work=$(mktemp -d /tmp/kvr-install-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
stage=$work/stage

# ---- cmake --install into a staging folder ---------------------------------------------

check "cmake --install puts the program and its desktop files into the staging folder" \
  env DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip
usr=$stage/usr

expected_tree() {
  printf '%s\n' \
    "bin/kvr-studio" \
    "share/applications/$id.desktop" \
    "share/doc/kvr-studio/changelog.gz" \
    "share/doc/kvr-studio/copyright" \
    "share/icons/hicolor/128x128/apps/$id.png" \
    "share/icons/hicolor/256x256/apps/$id.png" \
    "share/icons/hicolor/32x32/apps/$id.png" \
    "share/man/man1/kvr-studio.1.gz" \
    "share/metainfo/$id.metainfo.xml"
}
staged_tree() { (cd "$usr" && find . -type f -printf '%P\n' | LC_ALL=C sort); }
check "the staged tree holds exactly the program, the entry, three icons, the metadata, the manual page, the copyright and changelog" \
  diff <(expected_tree) <(staged_tree)
check "the program is executable" test -x "$usr/bin/kvr-studio"

icon_size() {  # icon_size SIZE FILE: a PNG of SIZE by SIZE pixels
  file -b "$2" | grep -q "^PNG image data, $1 x $1,"
}
for size in 32 128 256; do
  check "the ${size}x${size} icon is a PNG of that size" \
    icon_size "$size" "$usr/share/icons/hicolor/${size}x${size}/apps/$id.png"
done
check "the 256 pixel icon is the 128 pixel one at double resolution" \
  cmp "$usr/share/icons/hicolor/256x256/apps/$id.png" "apps/studio/native/icons/128x128@2x.png"

# Nothing in the program points back at the trees it was built from.
no_build_paths() { ! grep -aqF "$repo" "$usr/bin/kvr-studio"; }
check "the installed program names no path of the source or build tree" no_build_paths

# ---- the desktop entry and the AppStream metadata -----------------------------------------

entry=$usr/share/applications/$id.desktop
metainfo=$usr/share/metainfo/$id.metainfo.xml
check "desktop-file-validate passes" desktop-file-validate "$entry"
check "appstreamcli validate --no-net passes" appstreamcli validate --no-net "$metainfo"

entry_has() { grep -qxF "$1" "$entry"; }
for line in "Type=Application" "Name=KVR Studio" "Comment=$description" "Exec=kvr-studio" \
            "Icon=$id" "StartupWMClass=$id" "Categories=Development;"; do
  check "the desktop entry says $line" entry_has "$line"
done

metainfo_has() { grep -qF "$1" "$metainfo"; }
for element in "<id>$id</id>" "<name>KVR Studio</name>" "<summary>" "<description>" \
               "<metadata_license>CC0-1.0</metadata_license>" \
               "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
               "<content_rating type=\"oars-1.1\"/>" "<release version=\"$version\""; do
  check "the metadata has $element" metainfo_has "$element"
done

# ---- uninstalling what cmake --install put there ------------------------------------------

# The manifest lists the installed paths without DESTDIR; they are removed from a copy
# of the staging folder, never from the system.
uninstall_by_manifest() {
  local copy=$work/uninstall path
  cp -a "$stage" "$copy"
  while IFS= read -r path || [ -n "$path" ]; do  # its last line has no line break
    case $path in /usr/*) rm -- "$copy$path" || return 1 ;; *) echo "outside /usr: $path"; return 1 ;; esac
  done <"$build/install_manifest.txt"
  [ -z "$(find "$copy" -type f)" ] || return 1
  # The README's command for the folders left empty; bin/ is shared and stays.
  sed 's|/[^/]*$||' "$build/install_manifest.txt" | sort -u | grep -v '/bin$' | sed "s|^|$copy|" |
    xargs rmdir -p --ignore-fail-on-non-empty
  diff <(printf '%s\n' usr usr/bin) <(cd "$copy" && find . -mindepth 1 -type d -printf '%P\n' | LC_ALL=C sort)
}
check "removing the files of install_manifest.txt, then the folders left empty, leaves only bin/" \
  uninstall_by_manifest

# ---- the .deb ------------------------------------------------------------------------------

deb=$build/kvr-studio_${version}_amd64.deb
rm -f "$deb"
check "cpack builds $(basename "$deb")" sh -c "cd '$build' && cpack -G DEB >/dev/null && test -f '$(basename "$deb")'"
field() { [ "$(dpkg-deb -f "$deb" "$1")" = "$2" ]; }
check "the .deb's Package is kvr-studio" field Package kvr-studio
check "the .deb's Version is $version" field Version "$version"
check "the .deb's Architecture is amd64" field Architecture amd64
# Computed from the program's libraries, not written by hand.
depends_on() { dpkg-deb -f "$deb" Depends | tr ',' '\n' | grep -q "^ *$1 "; }
for package in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libicu72 libre2-9 libssl3; do
  check "the .deb depends on $package" depends_on "$package"
done
deb_tree() { dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | LC_ALL=C sort; }
check "the .deb holds the same files as cmake --install" diff <(expected_tree) <(deb_tree)
# Built with Debian's hardening flags (cmake/hardening.cmake), read from the stripped copy.
program=$usr/bin/kvr-studio
elf_has() {  # elf_has READELF-OPTION PATTERN: the program's ELF data holds PATTERN
  readelf -W "$1" "$program" | grep -E "$2" >/dev/null  # not -q: readelf must not see a closed pipe
}
check "the program is position-independent (PIE)" elf_has --file-header 'Type: +DYN'
check "the program has full RELRO: a read-only relocation segment" elf_has --program-headers 'GNU_RELRO'
check "the program has full RELRO: its symbols bound at start (BIND_NOW)" elf_has --dynamic 'BIND_NOW|FLAGS.*NOW'
check "the program is built with the stack protector" elf_has --dyn-syms '__stack_chk_fail'
check "the program calls fortified libc functions (_FORTIFY_SOURCE)" elf_has --dyn-syms ' __[a-z0-9_]+_chk(@|$)'
# Errors fail; the warnings it still has are shown.
lintian_out=$work/lintian.txt
lintian_clean() {
  lintian --fail-on error "$deb" >"$lintian_out" 2>&1 || { cat "$lintian_out"; return 1; }
}
check "lintian reports no error on the .deb" lintian_clean
grep -v '^running with root privileges' "$lintian_out" | sed 's/^/note lintian: /' || true
check "apt would install the .deb with its dependencies on this system" \
  apt-get install --simulate --no-install-recommends "./$deb"

# ---- the installed copy in a real window ---------------------------------------------------

# Started as its launcher entry says, with the staged folders where an installed program's
# are; in a mount namespace the repository (source, page build, icons, build folder) is
# replaced by an empty folder, so that nothing of it can be read.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
launch=$work/launch-installed.sh
if unshare --mount true 2>/dev/null; then
  hide='mount -t tmpfs -o size=1m kvr-hidden "$0" || exit 1; exec "$@"'
  cat >"$launch" <<EOF
#!/bin/sh
export PATH='$usr/bin':"\$PATH" XDG_DATA_DIRS='$usr/share':/usr/local/share:/usr/share
exec unshare --mount sh -c '$hide' '$repo' $exec_line "\$@"
EOF
else
  echo "note the repository cannot be hidden here (no mount namespace): the installed copy runs beside it"
  cat >"$launch" <<EOF
#!/bin/sh
export PATH='$usr/bin':"\$PATH" XDG_DATA_DIRS='$usr/share':/usr/local/share:/usr/share
exec $exec_line "\$@"
EOF
fi
chmod +x "$launch"
window_test() {
  KVR_STUDIO_BIN=$launch timeout --kill-after=10 300 \
    node tests/e2e/window/run.mjs "the window opens with the embedded page"
}
check "the installed program, started from its entry, opens its window with the page" window_test

finish
