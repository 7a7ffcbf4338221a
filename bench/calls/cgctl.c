/* _cgctl: callgrind's client requests for the benchmark harness, so that only the
 * measured loops are counted. The harness runs under --instr-atstart=no and switches
 * the instrumentation itself on and off (collection alone would go on counting calls
 * outside the windows). Outside valgrind every request is a no-op. */
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *cg_start(PyObject *self, PyObject *unused)
{
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}

static PyObject *cg_stop(PyObject *self, PyObject *unused)
{
    CALLGRIND_STOP_INSTRUMENTATION;
    Py_RETURN_NONE;
}

static PyObject *cg_zero(PyObject *self, PyObject *unused)
{
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

static PyObject *cg_dump(PyObject *self, PyObject *args)
{
    const char *label;
    if (!PyArg_ParseTuple(args, "s:dump", &label))
        return NULL;
    CALLGRIND_DUMP_STATS_AT(label);
    Py_RETURN_NONE;
}

static PyObject *cg_on_valgrind(PyObject *self, PyObject *unused)
{
    return PyBool_FromLong(RUNNING_ON_VALGRIND ? 1 : 0);
}

/* Reference objects for the interpreter's own share of a call: a native method that
 * does nothing, and a native __init__ that only stores None as _args. Both bind to an
 * instance the way the launcher's methods do (through PyMethod_New). The first one is
 * also the benchmark's stand-in for Caffe's functions: a callable object reached through
 * its type's tp_call, as Boost.Python's functions are. */
typedef struct {
    PyObject_HEAD
    int stores_args;
} RefMethod;

static PyObject *args_name;

static PyObject *ref_call(PyObject *op, PyObject *args, PyObject *kw)
{
    if (((RefMethod *)op)->stores_args) {
        if (PyTuple_GET_SIZE(args) != 1 || kw) {
            PyErr_SetString(PyExc_TypeError, "takes exactly one argument");
            return NULL;
        }
        if (PyObject_SetAttr(PyTuple_GET_ITEM(args, 0), args_name, Py_None) < 0)
            return NULL;
    }
    Py_RETURN_NONE;
}

static PyObject *ref_descr_get(PyObject *op, PyObject *obj, PyObject *type)
{
    if (obj == Py_None)
        obj = NULL;
    return PyMethod_New(op, obj, type);
}

static PyTypeObject RefMethodType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    "_cgctl.reference_method",  /* tp_name */
    sizeof(RefMethod),          /* tp_basicsize */
};

static PyObject *new_ref_method(int stores_args)
{
    RefMethod *m = PyObject_New(RefMethod, &RefMethodType);
    if (m)
        m->stores_args = stores_args;
    return (PyObject *)m;
}

static PyMethodDef cg_methods[] = {
    {"start", cg_start, METH_NOARGS, "CALLGRIND_START_INSTRUMENTATION"},
    {"stop", cg_stop, METH_NOARGS, "CALLGRIND_STOP_INSTRUMENTATION"},
    {"zero", cg_zero, METH_NOARGS, "CALLGRIND_ZERO_STATS"},
    {"dump", cg_dump, METH_VARARGS, "CALLGRIND_DUMP_STATS_AT(label)"},
    {"on_valgrind", cg_on_valgrind, METH_NOARGS, "RUNNING_ON_VALGRIND"},
    {NULL, NULL, 0, NULL}
};

PyMODINIT_FUNC init_cgctl(void)
{
    PyObject *m = Py_InitModule("_cgctl", cg_methods);
    if (!m)
        return;
    RefMethodType.tp_call = ref_call;
    RefMethodType.tp_descr_get = ref_descr_get;
    RefMethodType.tp_flags = Py_TPFLAGS_DEFAULT;
    if (PyType_Ready(&RefMethodType) < 0)
        return;
    args_name = PyString_InternFromString("_args");
    if (!args_name)
        return;
    PyModule_AddObject(m, "noop_method", new_ref_method(0));
    PyModule_AddObject(m, "store_args_method", new_ref_method(1));
}
