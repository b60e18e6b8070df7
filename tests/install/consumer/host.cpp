// A minimal C++ host: one SMB permission change with an ACL.
#include <kovalog.h>

#include <cstdio>

int main() {
    static const unsigned char acl[] = {0x01, 0x02, 0x03};
    PermChgRecord change{};
    change.ip = "::ffff:192.0.2.7";
    change.user = "bob";
    change.event = "permission";
    change.path = "/share/x";
    change.acl = acl;
    change.aclLength = sizeof acl;
    change.size = 4096;
    XferLogPlugin plugin{&change, nullptr, nullptr};
    const int result = KOVALogSMBPermChgLog(&plugin);
    std::printf("KOVALogSMBPermChgLog: %d\n", result);
    return result == 0 ? 0 : 1;
}
