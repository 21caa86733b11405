/* Files a select writes: the export file in TMP_FILES_DIR and the CSV file
 * "./tmp.csv" of the "cb_c export" callback. Each is written under a unique
 * temporary name next to it and renamed once complete, so two sessions never
 * write into one file and a failed select leaves no truncated file. */
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "select/reply_build.h"

/* a new file beside path under a unique name, opened for writing; NULL when it cannot be made */
static FILE *_f_open_beside(const std::string &path, std::string *tmp)
{
    std::string name = path + ".XXXXXX";
    int fd = mkstemp(&name[0]);
    if (fd < 0) return NULL;
    fchmod(fd, 0644);
    FILE *f = fdopen(fd, "w");
    if (f == NULL) {
        close(fd);
        unlink(name.c_str());
        return NULL;
    }
    *tmp = name;
    return f;
}

/* closes f and renames tmp to path when ok; else removes tmp. 7777 when renamed */
static unsigned int _f_close_rename(FILE *f, const std::string &tmp, const std::string &path, bool ok)
{
    ok = fflush(f) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return QV_YES;
    unlink(tmp.c_str());
    return QV_NO;
}

static std::string _f_export_path(const char *name)
{
    return std::string(TMP_FILES_DIR) + "/" + name;
}

unsigned int f_export_open(SELECT *psel, const char *name)
{
    if (name[0] == '\0' || strchr(name, '/') != NULL || strstr(name, "..") != NULL) {
        f_log_s("export file name refused : %s", name, QV_LOG_GLOBAL, 10);
        return QV_ERR_INVALID_FILE_NAME;
    }
    std::string tmp, path = _f_export_path(name);
    FILE *f = _f_open_beside(path, &tmp);
    if (f == NULL) {
        f_log_s("export file can't be opened : %s", path.c_str(), QV_LOG_GLOBAL, 10);
        return QV_ERR_INVALID_FILE_NAME;
    }
    psel->export_file = f;
    psel->export_tmp_path = f_low_init_string(tmp.c_str());
    psel->export_file_name = f_low_init_string(name);
    psel->has_export = QV_YES;
    return 0;
}

void f_export_abandon(SELECT *psel)
{
    if (psel->export_file != NULL) fclose(psel->export_file);
    psel->export_file = NULL;
    if (psel->export_tmp_path != NULL) unlink(psel->export_tmp_path);
    f_low_free_string(psel->export_tmp_path);
    psel->export_tmp_path = NULL;
}

unsigned int f_export_commit(SELECT *psel, const char *text)
{
    if (psel->export_file == NULL || psel->export_tmp_path == NULL) return QV_NO;
    size_t len = strlen(text);
    bool ok = len == 0 || f_fwrite(text, 1, len, psel->export_file, psel->export_tmp_path) == len;
    unsigned int ret =
        _f_close_rename(psel->export_file, psel->export_tmp_path, _f_export_path(psel->export_file_name), ok);
    psel->export_file = NULL;
    f_low_free_string(psel->export_tmp_path);
    psel->export_tmp_path = NULL;
    return ret;
}

/* one CSV line: fields separated by FILE_SEPARATOR_STRING, numbers with
 * FLOAT_PRECISION_STRING, nulls empty */
static bool _f_csv_line(FILE *f, const REPLY_LINE &line)
{
    std::string out;
    char num[128];
    for (size_t k = 0; k < line.cells.size(); k++) {
        if (k > 0) out += FILE_SEPARATOR_STRING;
        if (line.cells[k].is_number) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            snprintf(num, sizeof(num), FLOAT_PRECISION_STRING, line.cells[k].num);
#pragma GCC diagnostic pop
            out += num;
        } else {
            out += line.cells[k].text;
        }
    }
    out += "\n";
    return fwrite(out.data(), 1, out.size(), f) == out.size();
}

unsigned int f_print_res_csv(SELECT *psel, const std::vector<REPLY_COLUMN> &cols)
{
    SQL_PARAM *p = psel->sql_param;
    std::string tmp, path = "./tmp.csv";
    FILE *f = _f_open_beside(path, &tmp);
    if (f == NULL) {
        f_log_s("file can't be opened : %s", path.c_str(), QV_LOG_PRINT_RES, 10);
        return QV_NO;
    }
    REPLY_LINE header;
    for (const REPLY_COLUMN &c : cols)
        if (!c.is_having && c.op2 != 17) header.cells.push_back({false, 0, c.name});
    bool ok = header.cells.empty() || _f_csv_line(f, header);
    REPLY_PUT put = [f](const REPLY_LINE &line) { return _f_csv_line(f, line) ? QV_YES : QV_NO; };
    ok = ok && f_reply_lines(psel, cols, "", put) == QV_YES;
    if (_f_close_rename(f, tmp, path, ok) != QV_YES) return QV_NO;
    unsigned int err = p->err_code;
    f_lua_simple_response(p, "success");
    if (p->err_code != err || p->result == NULL) {
        p->err_code = err;
        return QV_NO;
    }
    f_low_free_string(psel->response);
    psel->response = p->result;
    p->result = NULL;
    return QV_YES;
}
