#!/usr/bin/env python3
"""Writes the SPDX 2.3 software bill of materials (JSON) of one release
archive: the archive's own package (the library, and the tools when they
are in it) and every component compiled into its binaries.

    sbom.py --out FILE --name NAME --version VERSION --archive ARCHIVE_NAME
            --epoch SECONDS [--component NAME|VERSION|LICENCE|SUPPLIER|HOMEPAGE ...]

The creation time is the epoch (the commit's time, as everything else in a
release), and the document's namespace a name-based UUID of the archive's
name and the epoch, so the same commit gives the same file.
"""

import argparse
import json
import re
import sys
import time
import uuid

LICENCE = "Apache-2.0"


def spdx_id(name):
    return "SPDXRef-Package-" + re.sub(r"[^A-Za-z0-9.-]+", "-", name)


def package(name, version, licence, supplier, homepage):
    entry = {
        "SPDXID": spdx_id(name),
        "name": name,
        "versionInfo": version,
        "supplier": supplier,
        "downloadLocation": homepage or "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": licence,
        "licenseDeclared": licence,
        "copyrightText": "NOASSERTION",
    }
    if homepage:
        entry["homepage"] = homepage
    return entry


def document(arguments):
    created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(arguments.epoch))
    seed = f"{arguments.archive}@{arguments.epoch}"
    main = package(arguments.name, arguments.version, LICENCE,
                   f"Organization: {arguments.name}", None)
    main["primaryPackagePurpose"] = "LIBRARY"
    packages = [main]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": main["SPDXID"]}]
    for text in arguments.component:
        fields = text.split("|")
        if len(fields) != 5 or not all(fields[:4]):
            raise ValueError(f"a component is NAME|VERSION|LICENCE|SUPPLIER|HOMEPAGE, not {text!r}")
        component = package(*fields)
        packages.append(component)
        # Compiled in: part of the binaries, not something they load.
        relationships.append({"spdxElementId": main["SPDXID"], "relationshipType": "CONTAINS",
                              "relatedSpdxElement": component["SPDXID"]})
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": arguments.archive,
        "documentNamespace": "https://spdx.org/spdxdocs/"
                             f"{arguments.archive}-{uuid.uuid5(uuid.NAMESPACE_URL, seed)}",
        "creationInfo": {"created": created, "creators": [f"Tool: {arguments.name}-sbom.py"]},
        "packages": packages,
        "relationships": relationships,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("--out", "--name", "--version", "--archive"):
        parser.add_argument(option, required=True)
    parser.add_argument("--epoch", type=int, required=True)
    parser.add_argument("--component", action="append", default=[])
    arguments = parser.parse_args()
    try:
        text = json.dumps(document(arguments), indent=2) + "\n"
    except ValueError as error:
        print(f"sbom.py: {error}", file=sys.stderr)
        return 2
    with open(arguments.out, "w", encoding="utf-8") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
