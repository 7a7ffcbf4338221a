import caffe
import argparse
import numpy as np
import sys, os

class netfit:
    def __init__(self):
        self._args = None

    def parse_args(self):
        parser = argparse.ArgumentParser(description='Train a network')
        parser.add_argument('--cpu', dest='force_cpu',
                            help='force to use CPU instead of GPU',
                            default=0, type=int)
        parser.add_argument('--gpu', dest='gpu_id',
                            help='GPU device id to use [0]',
                            default=0, type=int)
        parser.add_argument('--root', dest='root_dir',
                            help='root path',
                            default=None, type=str)
        parser.add_argument('--net', dest='net_name',
                            help='network name (e.g., "AlexNet")',
                            default=None, type=str)
        parser.add_argument('--weights', dest='pretrained_model',
                            help='initialize with pretrained model weights',
                            default=None, type=str)
        parser.add_argument('--demo',
                            help='just for testing few iters', default='False', type=str)
        args = parser.parse_args()
        return args

    def _init_caffe(self):
        # CPU exactly when --cpu is 1
        if self._args.force_cpu == 1:
            caffe.set_mode_cpu()
        else:
            caffe.set_mode_gpu()
            caffe.set_device(self._args.gpu_id)


    def run(self):
        self._args = self.parse_args()

        print "Called with args:"
        print self._args

        self._init_caffe()

        solver_path = os.path.join(self._args.root_dir, "prototxt", self._args.net_name, "solver.prototxt")
        solver = caffe.SGDSolver(solver_path)

        solver.step(solver.param.max_iter)

# The training launcher as plain Python 2 source, statement for statement and line for
# line (the compiled module reports the same lines): the peer that the compiled module is
# measured against. Only the benchmarks load it, under the module name netfit_py; it is
# never installed and never imported by the product.
