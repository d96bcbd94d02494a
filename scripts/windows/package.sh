#!/usr/bin/env bash
# Builds the packaged Windows program (-DZUNO_PACKAGED=ON: data under %APPDATA%\Zuno, `app` on
# port 8770 when started without a command) and puts it in zuno-windows-x64.zip at the top of
# the clone: zuno.exe (static: no DLL beside it), web/ and a short README in Chinese.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
build="${ZUNO_WINDOWS_PACKAGE_BUILD:-$here/build-windows-package}"
ZUNO_WINDOWS_BUILD="$build" bash scripts/windows/build.sh -DZUNO_PACKAGED=ON -DZUNO_BUILD_TESTS=OFF

stage="$(mktemp -d "${TMPDIR:-/tmp}/zuno-package.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
dir="$stage/Zuno"
mkdir -p "$dir"
x86_64-w64-mingw32-strip -o "$dir/zuno.exe" "$build/zuno.exe"
cp -a web "$dir/web"
version="$(sed -n 's/.*APP_VERSION[^"]*"\([^"]*\)".*/\1/p' src/settings/zuno_version.hpp | head -1)"
cat >"$dir/README.txt" <<EOF
Zuno系统 ${version} · Windows 64 位

使用方法
  解压后双击 zuno.exe：程序启动本机服务（端口 8770）并用默认浏览器打开页面，
  托盘图标可以打开页面或退出。这个版本没有原生窗口组件，页面在浏览器里使用。
  管理员初次登录的密码在数据文件夹的 admin-initial-password.txt 里。

数据文件夹
  %APPDATA%\\Zuno （索引、缩略图缓存、账号和日志都在这里）。
  设置环境变量 ZUNO_DATA_DIR 可以换到别的文件夹。

命令行
  zuno.exe --help               查看全部命令
  zuno.exe --root D:\\图库 index  为文件夹建立索引
  zuno.exe serve --port 8768    只启动网页服务（局域网内其他电脑也可以访问）

说明
  zuno.exe 已包含全部依赖库，不需要另外安装运行库。
  AI 文件（.ai）的预览需要渲染组件，这个版本没有，会提示无法渲染。
EOF
sed -i 's/$/\r/' "$dir/README.txt"  # Notepad wants CRLF
rm -f zuno-windows-x64.zip
(cd "$stage" && zip -qr "$here/zuno-windows-x64.zip" Zuno)
echo "windows: packaged $here/zuno-windows-x64.zip ($(du -h zuno-windows-x64.zip | cut -f1))"
