// The completion scripts. Each one asks the program itself for the
// candidates (see completion.h for the request and the answer), so that the
// scripts never go stale when commands or flags change.
#include <string>
#include <string_view>

#include "cli/completion.h"

namespace tavo::cli {
namespace {

// @NAME@: the program's name; @FUNC@: the name as a shell identifier;
// @REQUEST@: __complete or __completeNoDesc.
constexpr std::string_view kBash = R"script(# bash completion for @NAME@
#
# Load it with:  source <(@NAME@ completion bash)

_@FUNC@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    COMPREPLY=()

    local out
    out=$("${words[0]}" @REQUEST@ "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0

    local -a names=() descriptions=()
    local line width=0
    while IFS= read -r line; do
        [[ -n $line ]] || continue
        names+=("${line%%$'\t'*}")
        if [[ $line == *$'\t'* ]]; then
            descriptions+=("${line#*$'\t'}")
        else
            descriptions+=("")
        fi
        (( ${#names[-1]} > width )) && width=${#names[-1]}
    done <<< "$out"

    # A single choice is inserted as it is, and so is every entry of menu
    # completion (types 37 and 42): descriptions go only into lists.
    if (( ${#names[@]} < 2 )) || [[ $COMP_TYPE == 37 || $COMP_TYPE == 42 ]]; then
        COMPREPLY=("${names[@]}")
        return 0
    fi
    local i entry
    for i in "${!names[@]}"; do
        entry=${names[i]}
        if [[ -n ${descriptions[i]} ]]; then
            printf -v entry '%-*s  (%s)' "$width" "${names[i]}" "${descriptions[i]}"
            if [[ $COLUMNS =~ ^[0-9]+$ ]] && (( COLUMNS > width + 8 && ${#entry} >= COLUMNS )); then
                entry="${entry:0:COLUMNS-5}...)"
            fi
        fi
        COMPREPLY+=("$entry")
    done
}

complete -F _@FUNC@_complete @NAME@
)script";

// The words typed before the cursor go out first and the word under it last, quoted so that an
// empty one is still sent. The (@f) flag splits the answer at newlines. A line with a tab becomes
// "name:description" for _describe, which splits at the first unescaped colon, so colons in the
// name are escaped: "a:b<tab>c" gives "a\:b:c". Lines without a tab go to compadd. When the script
// is autoloaded from $fpath, the file itself runs as the function _@NAME@, so it must call the
// function just defined; when sourced, it only registers it.
constexpr std::string_view kZsh = R"script(#compdef @NAME@
# zsh completion for @NAME@
#
# Load it with:  source <(@NAME@ completion zsh)
# or save it as _@NAME@ in a directory of $fpath.

_@NAME@() {
  local -a lines described plain
  local line
  lines=("${(@f)$("${words[1]}" @REQUEST@ "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null)}")
  for line in "${lines[@]}"; do
    [[ -n $line ]] || continue
    if [[ $line == *$'\t'* ]]; then
      described+=("${${line%%$'\t'*}//:/\\:}:${line#*$'\t'}")
    else
      plain+=("$line")
    fi
  done
  (( ${#described} )) && _describe -t choices '@NAME@' described
  (( ${#plain} )) && compadd -- "${plain[@]}"
  return 0
}

if [[ "${funcstack[1]}" == "_@NAME@" ]]; then
  _@NAME@ "$@"
else
  compdef _@NAME@ @NAME@
fi
)script";

// Fish reads "candidate<tab>description" lines by itself, so the answer is passed on unparsed. The
// tokens before the cursor include the program, which is taken out as the command to run.
// "$current" is quoted because an empty unquoted variable would vanish from the call, and the
// request needs a current word. The -e line drops completions registered earlier for the name, and
// -f keeps file names out of the list.
constexpr std::string_view kFish = R"script(# fish completion for @NAME@
#
# Load it with:  @NAME@ completion fish | source

function __@FUNC@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l program $tokens[1]
    set -e tokens[1]
    $program @REQUEST@ $tokens "$current" 2>/dev/null
end

complete -c @NAME@ -e
complete -c @NAME@ -f -a '(__@FUNC@_complete)'
)script";

// The loop collects the elements that end before the cursor and stops at the first that reaches
// it, since that one is the word being completed and is sent separately. For "my-app up" with the
// cursor at offset 9, "up" ends at 9, so $words stays empty and $current is "up". The tooltip
// falls back to the name because CompletionResult refuses an empty one.
constexpr std::string_view kPowerShell = R"script(# powershell completion for @NAME@
#
# Load it with:  @NAME@ completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '@NAME@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = $CommandAst.CommandElements
    $program = $elements[0].Extent.Text
    $words = @()
    for ($i = 1; $i -lt $elements.Count; $i++) {
        $extent = $elements[$i].Extent
        if ($extent.EndOffset -ge $CursorPosition) { break }
        $words += $extent.Text
    }
    $current = $WordToComplete
    # Older PowerShell drops an empty argument unless it is written as "".
    if ($current -eq '' -and ($PSVersionTable.PSVersion -lt [version]'7.3' -or
            $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }
    $lines = & $program @REQUEST@ @words $current 2>$null
    foreach ($line in $lines) {
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $tip = $name
        if ($parts.Count -gt 1 -and $parts[1] -ne '') { $tip = $parts[1] }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $tip)
    }
}
)script";

// Replaces every occurrence of `from`, which must not be empty: an empty text matches at every
// position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not expanded
  // again.
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Maps each byte outside A-Z, a-z and 0-9 to an underscore, so "my-app" becomes "my_app" and a
// letter of two UTF-8 bytes becomes two underscores. A leading digit may stay, because the
// templates put an underscore in front of the result.
std::string identifier(const std::string& name) {
  std::string id = name;
  for (char& c : id) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!word) c = '_';
  }
  return id;
}

}  // namespace

// Picks a template by exact, case-sensitive shell name and fills its placeholders in a copy, so
// the constants stay as they are.
std::string CompletionScript(std::string_view shell, const std::string& rootName,
                             bool descriptions) {
  std::string_view script;
  if (shell == "bash") {
    script = kBash;
  } else if (shell == "zsh") {
    script = kZsh;
  } else if (shell == "fish") {
    script = kFish;
  } else if (shell == "powershell") {
    script = kPowerShell;
  } else {
    return "";
  }
  std::string request(descriptions ? kCompleteRequestName : kCompleteNoDescName);
  std::string text = replaceAll(std::string(script), "@REQUEST@", request);
  // The program's name goes in last, so a name that happens to contain placeholder text is not
  // rewritten by an earlier step. The identifier cannot bring in a placeholder, as it has no "@".
  text = replaceAll(text, "@FUNC@", identifier(rootName));
  return replaceAll(text, "@NAME@", rootName);
}

}  // namespace tavo::cli
