/* The IIS worker's thread-pool library as the IIS agent's metrics search it, built as w3tp.so:
 * ThreadPoolTerminate begins with the code of the IIS 8 signature, whose last instruction loads
 * the library's g_pThreadPool relative to the instruction pointer. The code is only read, never
 * run. w3tpThreadPoolSlot gives the variable's address, so that a test can point it at a
 * thread-pool record of its own. */

__asm__(".data\n"
        ".balign 8\n"
        "qv_w3tp_pool:\n"
        "  .quad 0\n"
        ".text\n"
        ".globl ThreadPoolTerminate\n"
        ".type ThreadPoolTerminate, @function\n"
        "ThreadPoolTerminate:\n"
        "  .byte 0x48, 0x89, 0x5c, 0x24, 0x08\n" /* mov [rsp+8], rbx */
        "  .byte 0x55\n"                         /* push rbp */
        "  .byte 0x48, 0x83, 0xec, 0x70\n"       /* sub rsp, 0x70 */
        "  .byte 0x48, 0x8d, 0x6c, 0x24, 0x70\n" /* lea rbp, [rsp+0x70] */
        "  .byte 0x48, 0x83, 0xe5, 0xc0\n"       /* and rbp, -64 */
        "  .byte 0x48, 0x83, 0x3d\n"             /* cmp qword [rip+g_pThreadPool], 0 */
        "  .long qv_w3tp_pool - . - 5\n"
        "  .byte 0x00\n"
        "  .byte 0x74, 0x11\n"                   /* je +17 */
        "  .byte 0x48, 0x8b, 0x0d\n"             /* mov rcx, [rip+g_pThreadPool] */
        "  .long qv_w3tp_pool - . - 4\n"
        "  .byte 0x48, 0x85, 0xc9\n"             /* test rcx, rcx */
        "  .byte 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90\n"
        "  .byte 0x0f, 0x0b\n"                   /* ud2 */
        ".size ThreadPoolTerminate, . - ThreadPoolTerminate\n"
        ".globl w3tpThreadPoolSlot\n"
        ".type w3tpThreadPoolSlot, @function\n"
        "w3tpThreadPoolSlot:\n"
        "  leaq qv_w3tp_pool(%rip), %rax\n"
        "  ret\n"
        ".size w3tpThreadPoolSlot, . - w3tpThreadPoolSlot\n");
