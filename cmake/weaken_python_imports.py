"""Marks the Python C API symbols that an extension module imports as weak, in place.

Usage: python weaken_python_imports.py MODULE.so

CPython adds and removes C API functions between versions, and it loads extension modules with
every symbol bound at once (RTLD_NOW): a module built for one version fails to load into another
with "undefined symbol" before its entry point can compare the versions and name them. A weak
import that finds no definition resolves to null instead of failing the load; the entry point
refuses the interpreter before it calls any C API function, and under the version the module
was built for every import resolves exactly as before.
"""
import struct
import sys

SHT_SYMTAB, SHT_DYNSYM = 2, 11
SHN_UNDEF = 0
STB_GLOBAL, STB_WEAK = 1, 2
PYTHON_PREFIXES = (b"Py", b"_Py")


def weaken(image: bytearray) -> list[str]:
    """Rewrites the binding of undefined global Python symbols; returns their names."""
    if image[:4] != b"\x7fELF" or image[4] != 2:
        raise ValueError("not a 64-bit ELF file")
    order = "<" if image[5] == 1 else ">"
    section_offset, = struct.unpack_from(order + "Q", image, 0x28)
    section_size, section_count = struct.unpack_from(order + "HH", image, 0x3A)

    def section(index):
        # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, ...
        return struct.unpack_from(order + "IIQQQQII", image, section_offset + index * section_size)

    weakened = []
    for index in range(section_count):
        _, kind, _, _, offset, size, link, _ = section(index)
        if kind not in (SHT_SYMTAB, SHT_DYNSYM):
            continue
        names = section(link)[4]
        for entry in range(offset, offset + size, 24):
            name, info, _, shndx = struct.unpack_from(order + "IBBH", image, entry)
            symbol = bytes(image[names + name:image.index(b"\0", names + name)])
            imported = shndx == SHN_UNDEF and info >> 4 == STB_GLOBAL
            if imported and symbol.startswith(PYTHON_PREFIXES):
                image[entry + 4] = STB_WEAK << 4 | info & 0xF
                weakened.append(symbol.decode())
    return weakened


def main(path: str) -> None:
    with open(path, "rb") as file:
        image = bytearray(file.read())
    if weaken(image):
        with open(path, "wb") as file:
            file.write(image)


if __name__ == "__main__":
    main(sys.argv[1])
