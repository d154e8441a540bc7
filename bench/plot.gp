# Two charts, one above the other, both axes logarithmic:
#  - the scaling of a lock+unlock pair with the number N of other owners'
#    locks on the file: the library against the kernel's F_SETLK;
#  - the total pairs per second of P contending processes, on separate files
#    and on one shared range of write locks, the library against F_SETLK.
# Drawn from the two blocks (gnuplot's index 0 and 1) that
# bench/report.py --scaling-data writes:
#   gnuplot -e "datafile='build/bench/scaling.dat'; outfile='bench/scaling.svg'" bench/plot.gp
# With png=1 the same plot goes to a PNG (cairo), for a look at it where no
# SVG viewer is at hand.
if (!exists("datafile")) datafile = 'build/bench/scaling.dat'
if (!exists("outfile")) outfile = 'bench/scaling.svg'

if (exists("png")) {
  set terminal pngcairo size 960,1280 enhanced font 'Helvetica,13' background rgb 'white'
} else {
  set terminal svg size 720,960 dynamic enhanced font 'Helvetica,13' background rgb 'white'
}
set output outfile
set multiplot layout 2,1
set title 'One lock+unlock pair among N locks of other processes on one file'
set xlabel "N (locks held on the file: by one other process, or by N processes)\n"
set ylabel 'time per pair (ns)'
set logscale xy
set format y '10^{%T}'
set xrange [0.7:14000]
# The legends sit below their charts, outside the plotted area, so that no
# point or line is ever drawn under one whatever the numbers are. gnuplot
# reserves too little room between the axis label and a key below it, so
# the labels end with an empty line.
set key below center horizontal maxrows 3 box noopaque samplen 3
set grid xtics ytics mxtics mytics lc rgb '#dddddd'
set xtics ('1' 1, '10' 10, '100' 100, '1000' 1000, '10 000' 10000)

plot datafile index 0 using 1:4 with linespoints lw 2 pt 7 ps 0.9 lc rgb '#c0392b' title 'fcntl F\_SETLK, pair at the end', \
     datafile index 0 using 1:5 with linespoints lw 2 pt 6 ps 0.9 dt 2 lc rgb '#e67e22' title 'fcntl F\_SETLK, pair in the middle', \
     datafile index 0 using 1:2 with linespoints lw 2 pt 5 ps 0.9 lc rgb '#1f5fa8' title 'library, pair at the end', \
     datafile index 0 using 1:3 with linespoints lw 2 pt 4 ps 0.9 dt 2 lc rgb '#27a0c8' title 'library, pair in the middle', \
     datafile index 0 using 1:7 with linespoints lw 1 pt 8 ps 0.9 dt 3 lc rgb '#c0392b' title 'fcntl, N processes with one lock each', \
     datafile index 0 using 1:6 with linespoints lw 1 pt 9 ps 0.9 dt 3 lc rgb '#1f5fa8' title 'library, N processes with one lock each'

# Contention: the columns of index 1 are P, then pairs/s of the library and
# of its peer for disjoint ranges, one shared range (write), one shared range
# (read), separate files, and threads of one process.
set title 'Total lock+unlock pairs per second of P contending processes'
set xlabel "P (processes; the core count and beyond: more processes than cores)\n"
set ylabel 'pairs per second (all processes)'
set autoscale x
set autoscale y
set xrange [*:*]
set format y '10^{%T}'
set xrange [0.8:*]
set xtics ('1' 1, '2' 2, '4' 4, '8' 8, '16' 16, '32' 32, '64' 64, '128' 128, '256' 256)
plot datafile index 1 using 1:9 with linespoints lw 2 pt 7 ps 0.9 lc rgb '#c0392b' title 'fcntl F\_SETLK, separate files', \
     datafile index 1 using 1:5 with linespoints lw 2 pt 6 ps 0.9 dt 2 lc rgb '#e67e22' title 'fcntl F\_SETLK, one range (write)', \
     datafile index 1 using 1:8 with linespoints lw 2 pt 5 ps 0.9 lc rgb '#1f5fa8' title 'library, separate files', \
     datafile index 1 using 1:4 with linespoints lw 2 pt 4 ps 0.9 dt 2 lc rgb '#27a0c8' title 'library, one range (write)'
unset multiplot
