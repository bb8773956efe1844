# Sourced by the scripts that run kvcheck.exe under wine, after they set
# WINEPREFIX: quiet wine, no .NET or Gecko installer prompts, wine64 on
# PATH (Debian does not put it there) and `wineserver` naming its server.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine_dir=$(dirname "$(dpkg -L wine64 | grep -m1 '/wine64$')")
export PATH="$wine_dir:$PATH"
wineserver=$(command -v wineserver || echo "$wine_dir/wineserver")
