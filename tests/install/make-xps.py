#!/usr/bin/env python3
"""Writes a one-page XPS document (a black square on a Letter page) to the file named by argv[1].

The install test prints it to show that the print plug-in runs its XPS renderer from the folder
the package put it in."""
import sys
import zipfile

NS = "http://schemas.microsoft.com/xps/2005/06"
PARTS = {
    "[Content_Types].xml":
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" '
        'ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="fdseq" '
        'ContentType="application/vnd.ms-package.xps-fixeddocumentsequence+xml"/>'
        '<Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/>'
        '<Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/>'
        '</Types>',
    "_rels/.rels":
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="R0" Target="/FixedDocSeq.fdseq" '
        'Type="http://schemas.microsoft.com/xps/2005/06/fixedrepresentation"/></Relationships>',
    "FixedDocSeq.fdseq":
        f'<FixedDocumentSequence xmlns="{NS}">'
        '<DocumentReference Source="/Documents/1/FixedDoc.fdoc"/></FixedDocumentSequence>',
    "Documents/1/FixedDoc.fdoc":
        f'<FixedDocument xmlns="{NS}"><PageContent Source="Pages/1.fpage"/></FixedDocument>',
    "Documents/1/Pages/1.fpage":
        f'<FixedPage Width="816" Height="1056" xmlns="{NS}" xml:lang="en-US">'
        '<Path Data="M 96,96 L 480,96 480,480 96,480 Z" Fill="#FF000000"/></FixedPage>',
}

with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as package:
    for name, text in PARTS.items():
        package.writestr(name, text)
