#!/usr/bin/env bash
# Builds the Windows tree when needed (scripts/windows/build.sh) and runs under Wine:
#  - the unit and through-the-server tests (zuno_tests.exe), in parallel shards;
#  - a smoke run of zuno.exe: --help, index of a few pictures, serve answering /api/version and a
#    search over HTTP.
# Wine runs with its own prefix under the build folder; the machine's Wine setup is not used.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
build="${ZUNO_WINDOWS_BUILD:-$here/build-windows}"
bash scripts/windows/build.sh

export WINEPREFIX="$build/wine"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -f "$WINEPREFIX/.zuno-ready" ]]; then
  echo "windows: preparing the Wine prefix"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
  touch "$WINEPREFIX/.zuno-ready"
fi

failures=0
work="$(mktemp -d "${TMPDIR:-/tmp}/zuno-windows-test.XXXXXX")"
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# ---- unit and through-the-server tests ----
# Tests that cannot pass under Wine as they are written, and why (each still runs in the Linux
# suite; whole files that need POSIX to build are listed in scripts/windows/windows.cmake):
#  - links: they make symbolic links, which Wine cannot create (MediaEndpoints' fixture too);
#  - separators: they build expected paths, or the paths where a test lister fails or hangs,
#    with "/" where Windows answers "\";
#  - Linux-only answers: Linux's platform name ("linux_x86_64"), its unsupported launch-at-login,
#    its injected dialog programs (zenity);
#  - narrow names: they build non-ASCII paths from narrow literals, which MinGW widens per byte;
#  - case: they make names that differ only in case, which Windows' file names merge;
#  - folder times: they set a folder's modification time, which MinGW's std::filesystem cannot;
#  - one ulp: one element of the 32 x 32 DCT matrix (row 25; the fingerprint uses rows 0-7 only)
#    differs from glibc's by one ulp, as the C library's cos rounds differently; the fingerprints
#    of the golden pictures are still bit-identical (GoldenTest.FixtureFingerprintsAndTilesMatchReference
#    and the smoke run below compare them with the Linux build's).
SKIPPED=(
  # links
  StaticFiles.NothingOutsideTheFolder ScannerTest.WalkFindsImagesAndSkipsCacheFolders
  LocalOpenPath.RefusedOutsideTheRoots 'MediaEndpoints.*' StaticFiles.KeptFilesAreServedNewOnceChangedOnDisk
  # separators
  StaticFiles.ContentTypesAndNoStore StaticFiles.PagesAreReadOnEveryRequest
  SearchScopes.ResolveFoldersOnDiskAndOffline CacheLocations.DefaultsAndMissingKinds
  CacheLocations.NonCustomRootsFollowTheRoots CacheLocations.ServesLibraryFilesFromTheirCacheRoot
  ErrorLogTest.SixHundredErrorsPageAndSummary ErrorLogTest.IgnoreHidesExpandedPathAndRoundTripsOldForm
  IndexRoots.Normalize LibraryRootsConfig.ReportsAvailability LocalOpenPath.RevealOpenParentAndMissing
  LogValue.CutsAtEveryDepth SearchEndpoints.AnswerShapeAndFieldRules
  SearchEndpoints.OpenPathStartsOnlyWhatPassedItsCheck SearchEndpoints.PreviewAnswers
  SearchEndpoints.SameFirstHitAndScoreAsTheCommandLine SearchEndpoints.ThumbnailAnswers
  UpdateCheck.FileSchemeIsPercentDecoded
  UpdateCheck.LocalManifestAnswers UpdateCheck.ReadFailures IndexRunTest.FullRunsIndexSkipPruneAndLogErrors
  CacheLocations.CountsCacheFiles IndexRunTest.UnlistableFolderKeepsRowsAndWarns
  ScannerTest.UnlistableFoldersMarkTheirRootUnreliable IndexRunTest.StalledScanReturnsAndKeepsEverything
  ScannerTest.StalledWalkReturnsWithEveryRootUnreliable ScannerTest.StopRequestEndsAHangingWalk
  CropSearch.PiecesFindTheirPictureWithTheBox CropSearch.OtherQueriesAreAnsweredAsWithoutCrops
  CropSearch.CropRowsAreFilledByTheNextNewOnlyRunAndGoWithThePicture CropSearch.CommandLinePrintsTheBox
  CropSearch.LandedDatabaseIsFilledByTheNextNewOnlyRunAndOlderBuildsStillReadIt 'IndexOverlapTest.*'
  # Linux-only answers
  FolderDialog.ThisSystemUsesTheInjectedPrograms LibraryChanges.PickFolder IndexControl.IgnoreAndRestoreErrors
  IndexControl.LaunchAtLoginOnLinux IndexControl.ReindexPreconditions IndexControl.UpdateCheckNeedsNoLogin
  LaunchAtLogin.LinuxIsUnsupported
  # case
  ScannerText.SortKeyLowersEveryLetter
  # folder times
  AppStateTest.AnEditInPlaceIsFoundByTheNextFullAutomaticRun
  # one ulp
  GoldenTest.DctMatrixMatchesReferenceBits
)
filter="-$(IFS=:; echo "${SKIPPED[*]}")"
shards="${ZUNO_WINDOWS_TEST_SHARDS:-$(( $(nproc) < 8 ? $(nproc) : 8 ))}"
echo "windows: zuno_tests.exe under Wine in $shards shards"
pids=()
for ((i = 0; i < shards; i++)); do
  mkdir -p "$work/shard$i"
  ( cd "$work/shard$i" &&
    ZUNO_TESTING=1 GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i TMP="Z:$work/shard$i" \
    TEMP="Z:$work/shard$i" timeout 600 wine "$build/zuno_tests.exe" --gtest_brief=1 --gtest_filter="$filter" \
      >"$work/shard$i.log" 2>&1 ) &
  pids+=($!)
done
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failures=$((failures + 1))
    echo "windows: shard $i FAILED (its whole log: $build/test-logs/shard$i.log):"
    grep -E '^\[  FAILED  \]|Failure|error' "$work/shard$i.log" | head -40
    mkdir -p "$build/test-logs"
    cp "$work/shard$i.log" "$build/test-logs/"
  fi
  grep -E '^\[==========\]|^\[  PASSED  \]' "$work/shard$i.log" | sed "s/^/  shard $i: /" || true
done

# ---- smoke: the program itself ----
echo "windows: smoke run of zuno.exe"
exe="$build/zuno.exe"
smoke="$work/smoke"
mkdir -p "$smoke/pictures/子文件夹" "$smoke/data"
python3 - "$smoke/pictures" <<'EOF'
import sys, zlib, struct
root = sys.argv[1]
def png(path, w, h, f):
    raw = b"".join(b"\0" + bytes(v for x in range(w) for v in f(x, y)) for y in range(h))
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
png(f"{root}/red.png", 64, 48, lambda x, y: (200, 30 + y, 20))
png(f"{root}/子文件夹/蓝色 图片.png", 80, 60, lambda x, y: (x * 3 % 256, 40, 220))
png(f"{root}/stripes.png", 96, 96, lambda x, y: (255 * ((x // 8) % 2),) * 3)
png(f"{root}/tall.png", 120, 640, lambda x, y: ((x * 7 + y) % 256, (y * 3) % 256, 90 if (y // 40) % 2 else 180))
EOF
# The golden pictures of every format go in too: the fingerprints the two builds store for the
# same files must be the same, bit for bit.
mkdir -p "$smoke/pictures/golden"
cp -a tests/fixtures/golden/. "$smoke/pictures/golden/"
rm -f "$smoke/pictures/golden/expected.json"
export ZUNO_DATA_DIR="Z:$smoke/data" ZUNO_TESTING=1 ZUNO_ADMIN_PASSWORD=smoke-admin-pw
smoke_fail() { echo "windows: smoke FAILED: $*"; failures=$((failures + 1)); }
wine "$exe" --help >"$smoke/help.txt" 2>&1 || smoke_fail "--help"
grep -q "index" "$smoke/help.txt" || smoke_fail "--help lists no commands"
if wine "$exe" --root "Z:$smoke/pictures" --db "Z:$smoke/windows.sqlite3" index >"$smoke/index.txt" 2>&1; then
  echo "  index: $(tail -1 "$smoke/index.txt")"
else
  smoke_fail "index"; cat "$smoke/index.txt"
fi
# The Linux build of the same tree (built here when missing) indexes the same folder.
linux_build="${ZUNO_LINUX_BUILD:-$here/build}"
if [[ ! -x "$linux_build/zuno" ]]; then
  echo "windows: building the Linux zuno to compare fingerprints with"
  [[ -f "$linux_build/build.ninja" ]] ||
    cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$linux_build" --target zuno -j "${ZUNO_WINDOWS_JOBS:-$(nproc)}" >/dev/null
fi
if ZUNO_DATA_DIR="$smoke/linux-data" "$linux_build/zuno" --root "$smoke/pictures" --db "$smoke/linux.sqlite3" \
     index >"$smoke/linux-index.txt" 2>&1; then
  if python3 - "$smoke/windows.sqlite3" "$smoke/linux.sqlite3" <<'EOF'
import sqlite3, sys
def rows(db):
    con = sqlite3.connect(db)
    out = {}
    for table, cols in (("images", "width, height, phash, dhash, color_json"),
                        ("image_regions", "region_index, x, y, width, height, phash, dhash, color_json")):
        for r in con.execute(f"SELECT path, {cols} FROM {table}"):
            rel = r[0].replace("\\", "/").split("/pictures/", 1)[1]
            out[(table, rel, r[1] if table == "image_regions" else 0)] = r[1:]
    return out
win, lin = rows(sys.argv[1]), rows(sys.argv[2])
differ = sorted(k for k in set(win) | set(lin) if win.get(k) != lin.get(k))
for k in differ[:10]:
    print("   ", k, "windows:", win.get(k), "linux:", lin.get(k))
pictures = sum(1 for k in lin if k[0] == "images")
print(f"  index: {pictures} pictures, {len(lin) - pictures} tiles; fingerprints differing from the Linux build: {len(differ)}")
sys.exit(1 if differ or pictures < 10 else 0)
EOF
  then :; else smoke_fail "fingerprints differ from the Linux build's"; fi
else
  smoke_fail "Linux index"; cat "$smoke/linux-index.txt"
fi
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
wine "$exe" --root "Z:$smoke/pictures" --db "Z:$smoke/windows.sqlite3" serve --port "$port" >"$smoke/serve.txt" 2>&1 &
serve_pid=$!
version=""
for _ in $(seq 1 120); do
  version="$(curl -m 10 -fsS "http://127.0.0.1:$port/api/version" 2>/dev/null || true)"
  [[ -n "$version" ]] && break
  kill -0 "$serve_pid" 2>/dev/null || break
  sleep 0.5
done
if [[ "$version" == *'"version"'* ]]; then
  echo "  serve: /api/version answered $version"
  jar="$smoke/cookies.txt"
  curl -m 30 -fsS -c "$jar" -H 'Content-Type: application/json' \
    -d '{"method":"admin","phone":"13800000000","password":"smoke-admin-pw"}' \
    "http://127.0.0.1:$port/api/login" >/dev/null 2>&1 || smoke_fail "login"
  # The first admin password must be changed before anything else (this session stays signed in).
  curl -m 30 -fsS -b "$jar" -H 'Content-Type: application/json' \
    -d '{"old_password":"smoke-admin-pw","new_password":"smoke-changed-pw"}' \
    "http://127.0.0.1:$port/api/change-password" >/dev/null 2>&1 || smoke_fail "change-password"
  found="$(curl -m 60 -sS -b "$jar" -F "image=@$smoke/pictures/red.png" "http://127.0.0.1:$port/api/search" 2>&1 || true)"
  if [[ "$found" == *red.png* ]]; then echo "  serve: a search finds red.png"; else smoke_fail "search: $found"; fi
else
  smoke_fail "serve did not answer /api/version"; cat "$smoke/serve.txt"
fi
kill "$serve_pid" 2>/dev/null || true
wait "$serve_pid" 2>/dev/null || true

if ((failures)); then
  echo "windows: $failures part(s) FAILED"
  exit 1
fi
echo "windows: all tests passed under Wine"
