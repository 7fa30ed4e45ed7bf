#ifndef LIB_JEX_BT_H
#define LIB_JEX_BT_H
/*
 * lib_jex_bt: per-thread call trace. Each thread keeps a tree of entered
 * frames, messages and error marks; by default a closed frame disappears with
 * everything logged inside it unless an error was marked, so a back-trace
 * holds exactly the calls that led to the error.
 *
 * Until jex_bt_init has run every call returns at once (pointers NULL,
 * numbers 0; jex_bt_set_retcode returns its argument).
 *
 * Formats are printf formats and must be literals of the calling code; a text
 * from outside is passed as an argument ("%s"), never as the format.
 */

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
#define JEX_BT_NOEXCEPT noexcept
extern "C" {
#else
#define JEX_BT_NOEXCEPT
#endif

#if defined(__GNUC__)
#define JEX_BT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define JEX_BT_PRINTF(f, a)
#endif

#define JEX_BT_VERSION_MAJOR 2
#define JEX_BT_VERSION_MINOR 0

/* Record kinds. */
#define JEX_BT_ENTER 256
#define JEX_BT_LEAVE 512
#define JEX_BT_MESSAGE 1024
#define JEX_BT_DATA 2048

/* A frame: the enter record returned by jex_bt_enter. */
typedef struct jex_bt_record jex_bt_record;

/* Error-source callbacks: the text callback receives the indent text and
 * returns a new text (malloc) or NULL; the clean-up callback runs at
 * jex_bt_done. */
typedef char* (*jex_bt_source_text_fn)(const char* indent);
typedef void (*jex_bt_source_cleanup_fn)(void);

/* Setup and version. */
int jex_bt_init(const char* log_dir, const char* prefix, const char* indent, unsigned keep_mode) JEX_BT_NOEXCEPT;
void jex_bt_done(void) JEX_BT_NOEXCEPT;
int jex_bt_single_thread(void) JEX_BT_NOEXCEPT;
int jex_bt_multi_thread(void) JEX_BT_NOEXCEPT;
const char* jex_bt_version(int* major, int* minor) JEX_BT_NOEXCEPT;
int jex_bt_check_version(const char* major, const char* minor, int fatal) JEX_BT_NOEXCEPT;
int jex_bt_register_source(int key, const char* name, jex_bt_source_text_fn text_cb,
                           jex_bt_source_cleanup_fn cleanup_cb) JEX_BT_NOEXCEPT;

/* Frames. leave mode: 1 drop unless an error is marked, 0 follow the keep
 * mode, -1 always keep. */
jex_bt_record* jex_bt_enter(const char* file, int line, const char* function) JEX_BT_NOEXCEPT;
int jex_bt_leave(jex_bt_record* frame, int mode) JEX_BT_NOEXCEPT;
int jex_bt_rewind(jex_bt_record* frame) JEX_BT_NOEXCEPT;

/* Messages and error marks. */
int jex_bt_info(const char* format, ...) JEX_BT_NOEXCEPT JEX_BT_PRINTF(1, 2);
int jex_bt_error(const char* format, ...) JEX_BT_NOEXCEPT JEX_BT_PRINTF(1, 2);
int jex_bt_data(const void* bytes, size_t length) JEX_BT_NOEXCEPT;
void jex_bt_mark_error(void) JEX_BT_NOEXCEPT;
void jex_bt_clear_error(void) JEX_BT_NOEXCEPT;
int jex_bt_has_error(void) JEX_BT_NOEXCEPT;
void jex_bt_set_mode(unsigned keep_mode) JEX_BT_NOEXCEPT;
void jex_bt_set_errline(unsigned line) JEX_BT_NOEXCEPT;
int jex_bt_set_retcode(int code) JEX_BT_NOEXCEPT;
int jex_bt_get_retcode(void) JEX_BT_NOEXCEPT;
jex_bt_record* jex_bt_current_frame(void) JEX_BT_NOEXCEPT;
/* The newest record's own text; valid until that record is freed. */
const char* jex_bt_current_text(void) JEX_BT_NOEXCEPT;

/* Saved message: the last text stored by the *_message functions. */
int jex_bt_set_message(const char* format, ...) JEX_BT_NOEXCEPT JEX_BT_PRINTF(1, 2);
/* NULL when none is saved, "" without a context; valid until it is replaced. */
const char* jex_bt_get_message(void) JEX_BT_NOEXCEPT;
int jex_bt_info_message(const char* format, ...) JEX_BT_NOEXCEPT JEX_BT_PRINTF(1, 2);
int jex_bt_error_message(const char* format, ...) JEX_BT_NOEXCEPT JEX_BT_PRINTF(1, 2);

/* Error sources (key 1 is the OpenSSL error queue's source). */
int jex_bt_openssl_errors(int key) JEX_BT_NOEXCEPT;
int jex_bt_openssl_error(int key) JEX_BT_NOEXCEPT;
int jex_bt_openssl_errors_msg(int key) JEX_BT_NOEXCEPT;
int jex_bt_openssl_error_msg(int key) JEX_BT_NOEXCEPT;

/* Output. Returned texts are freed by the caller with free(). */
long jex_bt_elapsed(void) JEX_BT_NOEXCEPT;
char* jex_bt_text(void) JEX_BT_NOEXCEPT;
char* jex_bt_write(FILE* stream) JEX_BT_NOEXCEPT;

/* Kept for callers of the earlier interface; they do nothing. */
int jex_bt_reserved1(int a) JEX_BT_NOEXCEPT;
int jex_bt_reserved3(int a, int b, int c) JEX_BT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIB_JEX_BT_H */
