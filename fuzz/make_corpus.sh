#!/usr/bin/env bash
# Seed corpora for the fuzz targets, with the shapes that cost the most to
# read in place: deep nesting (up to the decoder's 1000 levels), wide
# objects and arrays, duplicate keys, long and escaped strings.
#
#   fuzz/make_corpus.sh <dir>   writes <dir>/json and <dir>/body
# json_fuzz and raw_fuzz take a JSON text; body_fuzz two leading bytes (piece size and
# where to read again) before it. Nothing here is committed.
set -euo pipefail
out=${1:?usage: make_corpus.sh <dir>}
mkdir -p "$out/json" "$out/body"
/usr/bin/python3 - "$out" <<'PY'
import json, os, random, sys
out = sys.argv[1]
random.seed(7)
shapes = {}
def nest(depth, leaf, open_="[", close="]"):
    return open_ * depth + leaf + close * depth
shapes["deep-arrays"] = '{"caseinfo":' + nest(998, "1") + "}"
shapes["deep-arrays-string"] = '{"caseinfo":' + nest(998, '"' + "x" * 1000 + '"') + "}"
inner = '{"q":1}'
for _ in range(90):
    inner = '{"z":0,"p":"' + "x" * 10 + '","a":[0,{}],"z":' + inner + "}"
shapes["deep-objects"] = '{"caseinfo":' + inner + "}"
inner = '"end"'
for i in range(600):
    inner = '{"k":' + inner + "}"
shapes["deep-thin-objects"] = '{"caseinfo":' + inner + "}"
chains = ",".join([nest(40, '{"k":"' + "c" * 30 + '"}')] * 8)
shapes["thin-chains"] = '{"caseinfo":[' + chains + "]}"
shapes["wide-object"] = '{"caseinfo":{' + ",".join('"k%d":[%d,{}]' % ((i * 37) % 500, i) for i in range(250)) + "}}"
shapes["wide-array"] = '{"caseDepartments":[' + ",".join(["[]", "{}", "0", '"s"'] * 200) + "]}"
shapes["duplicates"] = ('{"caseinfo":{"b":1,"a":2,"b":{"x":[1,2],"x":3},"\\u0061":4},'
                        '"caseinfo":{"c":[{"d":1,"d":2}]},"caseheadword":"a","caseheadword":"b",'
                        '"caseDepartments":[{"viewName":"A","alarmedAt":"t","caseVehicles":'
                        '[{"viewName":"V","typ":"T"},{"viewName":""}]},{"viewName":"A","viewName":""}]}')
shapes["long-strings"] = ('{"caseheadword":"' + "<" * 1500 + '\\u00e9\\ud83d\\ude00","caseinfo":"'
                          + "a" * 1000 + "\\n" + "\xff" * 100 + '"}')
shapes["record"] = json.dumps({"casenumber": "F 2.5 240501 0042", "casetime": "2024-05-01T14:03:22Z",
                               "caseheadword": "Fire", "caselat": 48.1, "caselon": 11.5,
                               "caseDepartments": [{"viewName": "North", "caseVehicles": [{"viewName": "E1", "typ": "HLF"}]}]})
for name, text in shapes.items():
    data = text.encode("utf-8", "surrogateescape") if "\xff" not in text else text.encode("latin-1", "replace")
    with open(os.path.join(out, "json", name), "wb") as f:
        f.write(data)
    for k, head in enumerate([b"\x00\x80", b"\x3f\x10", b"\xff\xf0"]):
        with open(os.path.join(out, "body", "%s-%d" % (name, k)), "wb") as f:
            f.write(head + data)
PY
echo "seeds: $(ls "$out/json" | wc -l) json, $(ls "$out/body" | wc -l) body"
