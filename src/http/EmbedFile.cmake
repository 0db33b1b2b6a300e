# cmake -DINPUT=file -DOUTPUT=source -P EmbedFile.cmake: the bytes of INPUT as the data symbols
# qv_cacerts_pem and qv_cacerts_pem_len.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n"
       bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include <cstdint>\n\n"
     "extern const unsigned char qv_cacerts_pem[] = {\n${bytes}};\n"
     "extern const std::int32_t qv_cacerts_pem_len = ${size};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
